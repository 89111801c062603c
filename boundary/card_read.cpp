#include "boundary/card_read.h"

#include <optional>

#include "boundary/config.h"
#include "boundary/hsm_assisted_read.h"
#include "boundary/result_codes.h"
#include "boundary/result_document.h"
#include "drivers/reader_driver.h"
#include "drivers/record_decoding.h"
#include "json/uncommon_characters.h"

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

// The library's code for a probe's status; kOk when it found a reader.
int ProbeCode(ProbeStatus status) {
    switch (status) {
        case ProbeStatus::Found: return kOk;
        case ProbeStatus::NoReader: return kNoReaderFound;
        case ProbeStatus::LoadFailed: return kDriverLoadFailed;
    }
    return kDriverLoadFailed;
}

BoundRead BindAndRead(const std::optional<int>& slot, DriverBuffer& buffer) {
    if (!slot) {
        drivers::ProbeOutcome probe = drivers::ProbeReaderDrivers(buffer);
        if (probe.status != ProbeStatus::Found) return {std::nullopt, 0, ProbeCode(probe.status)};
        return {std::move(probe.driver), probe.readResult, kOk};
    }
    std::optional<ReaderDriver> driver = ReaderDriver::Load(*slot);
    if (!driver) return {std::nullopt, 0, kDriverLoadFailed};
    int readResult = driver->ReadCardBas(buffer);
    return {std::move(driver), readResult, kOk};
}

// One of the library's own failures, with the message its code goes with.
int Fail(Json::Value& document, int code, const DocumentOutput& out) {
    SetFailure(document, MessageOf(code), code);
    return EmitResultDocument(document, out, code);
}

int FinishDirectRead(Json::Value& document, const DriverBuffer& buffer, int readResult,
                     const DocumentOutput& out) {
    if (readResult == kOk) {
        drivers::DecodeBasicRecord(drivers::DriverText(buffer), document);
        SetSuccess(document, kDirectReadSucceeded);
    } else {
        SetFailure(document, drivers::DriverText(buffer), readResult);
    }
    return EmitResultDocument(document, out, readResult);
}

}  // namespace

int ReadCard(char* hostBuffer) {
    Json::Value document = NewResultDocument();
    std::optional<ReadCardConfig> config = LoadReadCardConfig();
    // Read once, before any driver is touched: every ending writes with it.
    const json::UncommonCharacterList list = json::ReadUncommonCharacterList();
    const DocumentOutput out{hostBuffer, list};
    if (!config) return Fail(document, kConfigMissing, out);

    const ReadCardPlan plan = Interpret(*config);
    DriverBuffer buffer{};
    BoundRead bound = BindAndRead(plan.slot, buffer);
    if (bound.failure != kOk) return Fail(document, bound.failure, out);

    // From here every ending emits the document and then, when `bound` goes
    // out of scope, releases the driver.
    if (bound.driver->Overran()) return EmitDriverOverrun(document, bound.driver->FileName(), out);
    if (plan.hsm == HsmMode::DirectOnly) return FinishDirectRead(document, buffer, bound.readResult, out);
    if (plan.hsm == HsmMode::WithFallback) {
        if (drivers::AsksForHsmRead(bound.readResult))
            return RunHsmAssistedRead(document, buffer, bound.readResult, *config, *bound.driver, out);
        return FinishDirectRead(document, buffer, bound.readResult, out);
    }
    return Fail(document, kBadHsmSetting, out);
}

int TestReaderPresence() {
    DriverBuffer buffer{};
    drivers::ProbeOutcome probe = drivers::ProbeReaderDrivers(buffer);
    // The driver is released with `probe`; one that wrote past its buffer is
    // no reader to rely on.
    if (probe.status == ProbeStatus::Found && probe.driver->Overran()) return kDriverOverran;
    return ProbeCode(probe.status);
}

int RefuseReentry(char* out) {
    Json::Value document = NewResultDocument();
    return Fail(document, kReentered, {out, json::ReadUncommonCharacterList()});
}

}  // namespace tolvar::boundary
