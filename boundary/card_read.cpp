#include "boundary/card_read.h"

#include <optional>

#include "boundary/config.h"
#include "boundary/hsm_assisted_read.h"
#include "boundary/result_codes.h"
#include "boundary/result_document.h"
#include "drivers/reader_driver.h"
#include "drivers/record_decoding.h"

namespace tolvar::boundary {
namespace {

using drivers::DriverBuffer;
using drivers::ProbeStatus;
using drivers::ReaderDriver;

// A driver bound for the read and the answer of its iReadCardBas, or the code
// of a binding that failed.
struct BoundRead {
    std::optional<ReaderDriver> driver;
    int readResult = 0;
    int failure = kOk;
};

BoundRead BindAndRead(const std::string& search, DriverBuffer& buffer) {
    if (search == kProbeAllSlots) {
        drivers::ProbeOutcome probe = drivers::ProbeReaderDrivers(buffer);
        switch (probe.status) {
            case ProbeStatus::LoadFailed: return {std::nullopt, 0, kDriverLoadFailed};
            case ProbeStatus::NoReader: return {std::nullopt, 0, kNoReaderFound};
            case ProbeStatus::Found: return {std::move(probe.driver), probe.readResult, kOk};
        }
    }
    std::optional<ReaderDriver> driver = ReaderDriver::Load(SlotFromSearch(search));
    if (!driver) return {std::nullopt, 0, kDriverLoadFailed};
    int readResult = driver->ReadCardBas(buffer);
    return {std::move(driver), readResult, kOk};
}

const char* BindingFailureMessage(int failure) {
    return failure == kNoReaderFound ? kNoReaderFoundMessage : kDriverLoadFailedMessage;
}

int FinishDirectRead(Json::Value& document, const DriverBuffer& buffer, int readResult, char* out) {
    if (readResult == kOk) {
        drivers::DecodeBasicRecord(drivers::DriverText(buffer), document);
        SetSuccess(document, kDirectReadSucceeded);
    } else {
        SetFailure(document, drivers::DriverText(buffer), readResult);
    }
    return EmitResultDocument(document, out, readResult);
}

}  // namespace

int ReadCard(char* out) {
    Json::Value document = NewResultDocument();
    std::optional<ReadCardConfig> config = LoadReadCardConfig();
    if (!config) {
        SetFailure(document, kConfigMissingMessage, kConfigMissing);
        return EmitResultDocument(document, out, kConfigMissing);
    }

    DriverBuffer buffer{};
    BoundRead bound = BindAndRead(config->search, buffer);
    if (bound.failure != kOk) {
        SetFailure(document, BindingFailureMessage(bound.failure), bound.failure);
        return EmitResultDocument(document, out, bound.failure);
    }

    // From here every ending emits the document and then, when `bound` goes
    // out of scope, releases the driver.
    if (bound.driver->Overran()) return EmitDriverOverrun(document, bound.driver->FileName(), out);
    if (config->hsm == kHsmDirectOnly) return FinishDirectRead(document, buffer, bound.readResult, out);
    if (config->hsm == kHsmWithFallback) {
        if (drivers::AsksForHsmRead(bound.readResult))
            return RunHsmAssistedRead(document, buffer, bound.readResult, *config, *bound.driver, out);
        return FinishDirectRead(document, buffer, bound.readResult, out);
    }
    SetFailure(document, kBadHsmSettingMessage, kBadHsmSetting);
    return EmitResultDocument(document, out, kBadHsmSetting);
}

int TestReaderPresence() {
    DriverBuffer buffer{};
    drivers::ProbeOutcome probe = drivers::ProbeReaderDrivers(buffer);
    switch (probe.status) {
        // The driver is released with `probe`; one that wrote past its buffer
        // is no reader to rely on.
        case ProbeStatus::Found: return probe.driver->Overran() ? kDriverOverran : kOk;
        case ProbeStatus::LoadFailed: return kDriverLoadFailed;
        case ProbeStatus::NoReader: return kNoReaderFound;
    }
    return kDriverLoadFailed;
}

int RefuseReentry(char* out) {
    Json::Value document = NewResultDocument();
    SetFailure(document, kReenteredMessage, kReentered);
    return EmitResultDocument(document, out, kReentered);
}

}  // namespace tolvar::boundary
