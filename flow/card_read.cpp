#include "flow/card_read.h"

#include <optional>

#include "drivers/reader_driver.h"
#include "drivers/record_decoding.h"
#include "flow/config.h"
#include "flow/hsm_assisted_read.h"
#include "flow/read_order.h"
#include "flow/result_codes.h"
#include "flow/result_document.h"
#include "json/uncommon_characters.h"

namespace tolvar::flow {
namespace {

using drivers::DriverBuffer;
using drivers::ProbeStatus;
using drivers::ReaderDriver;

// The buffer a read's driver writes into and the driver it binds, held by
// ReadCard until the read's document is written: the driver is released
// after that, then the buffer wiped.
struct ReadHold {
    std::optional<DriverBuffer> buffer;
    std::optional<ReaderDriver> driver;
};

int FinishDirectRead(Json::Value& document, const DriverBuffer& buffer, int readResult) {
    if (readResult == kOk) {
        drivers::DecodeBasicRecord(drivers::DriverText(buffer), document);
        SetSuccess(document, kDirectReadSucceeded);
    } else {
        SetFailure(document, drivers::DriverText(buffer), readResult);
    }
    return readResult;
}

// The read from its configuration to its code, in read_order.h's order; the
// document holds what the ending carries.
int Read(const std::optional<ReadCardConfig>& config, Json::Value& document, ReadHold& hold) {
    if (!config) return SetOwnFailure(document, kConfigMissing);
    const ReadCardPlan plan = Interpret(*config);
    DriverBuffer& buffer = hold.buffer.emplace();
    int readResult = 0;
    drivers::Probed<std::optional<ReaderDriver>> bound =
        BindForRead(plan.slot, ReaderDriver::Load,
                    [&](const ReaderDriver& driver) { return drivers::AnswersProbe(driver, buffer, readResult); });
    hold.driver = std::move(bound.bound);
    const ReadDecision next = NextStep(bound.status, hold.driver && hold.driver->Overran(), plan.hsm, readResult);
    switch (next.step) {
        case ReadStep::DriverOverran: return SetDriverOverrun(document, hold.driver->FileName());
        case ReadStep::DirectRead: return FinishDirectRead(document, buffer, readResult);
        case ReadStep::HsmAssistedRead: return RunHsmAssistedRead(document, buffer, readResult, *config, *hold.driver);
        case ReadStep::BindingFailed:
        case ReadStep::BadHsmSetting: break;
    }
    return SetOwnFailure(document, next.code);
}

}  // namespace

int ReadCard(char* hostBuffer) {
    Json::Value document = NewResultDocument();
    const std::optional<ReadCardConfig> config = LoadReadCardConfig();
    // Read once, before any driver is touched: the ending writes with it.
    const json::UncommonCharacterList list = json::ReadUncommonCharacterList();
    ReadHold hold;
    const int code = Read(config, document, hold);
    // The read's one ending, written while its driver is still bound.
    return EmitResultDocument(document, {hostBuffer, list}, code);
}

int TestReaderPresence() {
    DriverBuffer buffer{};
    drivers::ProbeOutcome probe = drivers::ProbeReaderDrivers(buffer);
    // The driver is released with `probe`; one that wrote past its buffer is
    // no reader to rely on.
    if (probe.status == ProbeStatus::Found && probe.driver->Overran()) return kDriverOverran;
    return BindingCode(probe.status);
}

int RefuseReentry(char* out) {
    Json::Value document = NewResultDocument();
    const int code = SetOwnFailure(document, kReentered);
    return EmitResultDocument(document, {out, json::ReadUncommonCharacterList()}, code);
}

}  // namespace tolvar::flow
