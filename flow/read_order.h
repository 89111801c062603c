// A card read's order of checks, written once: ReadCard follows it, and the
// diagnosis (tolvar-read) predicts a read's ending with it. First the
// configuration (none: kConfigMissing), then the binding `search` chooses,
// then a driver that wrote past its buffer, then HSM with the driver's answer.
#pragma once

#include <optional>
#include <utility>

#include "drivers/reader_driver.h"
#include "flow/config.h"
#include "flow/result_codes.h"

namespace tolvar::flow {

// The binding a read makes: the slot `search` selects alone (Found whatever
// its driver answers ask()), or, with none selected, the probe of all four.
// bind and ask are drivers::Probe's.
template <typename Bind, typename Ask>
auto BindForRead(const std::optional<int>& slot, Bind bind, Ask ask)
    -> drivers::Probed<decltype(bind(drivers::kFirstSlot))> {
    if (!slot) return drivers::Probe(bind, ask);
    decltype(bind(drivers::kFirstSlot)) bound = bind(*slot);
    if (!bound) return {drivers::ProbeStatus::LoadFailed, *slot, {}};
    ask(*bound);
    return {drivers::ProbeStatus::Found, *slot, std::move(bound)};
}

// The library's code for a binding's status; kOk when it bound a driver.
constexpr int BindingCode(drivers::ProbeStatus status) {
    switch (status) {
        case drivers::ProbeStatus::Found: return kOk;
        case drivers::ProbeStatus::NoReader: return kNoReaderFound;
        case drivers::ProbeStatus::LoadFailed: return kDriverLoadFailed;
    }
    return kDriverLoadFailed;
}

enum class ReadStep { BindingFailed, DriverOverran, DirectRead, HsmAssistedRead, BadHsmSetting };

// The step after the binding, and the code it ends the read with: the
// library's own for a failure, the driver's answer for the direct read; the
// HSM-assisted read's steps give its code.
struct ReadDecision {
    ReadStep step;
    int code;
};

inline ReadDecision NextStep(drivers::ProbeStatus binding, bool overran, HsmMode hsm, int readResult) {
    if (binding != drivers::ProbeStatus::Found) return {ReadStep::BindingFailed, BindingCode(binding)};
    if (overran) return {ReadStep::DriverOverran, kDriverOverran};
    switch (hsm) {
        case HsmMode::DirectOnly: return {ReadStep::DirectRead, readResult};
        case HsmMode::WithFallback:
            if (drivers::AsksForHsmRead(readResult)) return {ReadStep::HsmAssistedRead, readResult};
            return {ReadStep::DirectRead, readResult};
        case HsmMode::BadSetting: break;
    }
    return {ReadStep::BadHsmSetting, kBadHsmSetting};
}

}  // namespace tolvar::flow
