#include "flow/hsm_assisted_read.h"

#include <string>
#include <string_view>

#include "drivers/record_decoding.h"
#include "flow/console.h"
#include "flow/result_codes.h"
#include "flow/result_document.h"
#include "hsm/hsm_service_call.h"
#include "hsm/hsm_texts.h"

namespace tolvar::flow {
namespace {

using drivers::DriverBuffer;
using drivers::DriverText;

constexpr char kStep2Separator[] = "|";

int Fail(Json::Value& document, std::string_view message, int code) {
    SetFailure(document, message, code);
    return code;
}

int ReplyFailure(Json::Value& document, const hsm::HsmReply& reply) {
    return Fail(document, kHsmReplyFailedMessage + reply.retcodeText + kHsmReplyTextLabel + reply.retText,
                FailureCode(reply.retcode, kHsmReplyCodeOffset));
}

// The driver's second step with RESULT1 "|" RESULT2 "|", into the call's
// buffer zero-filled again (the Step1 record is in the document by now).
int FinishWithStep2(Json::Value& document, const hsm::HsmReply& reply,
                    const drivers::ReaderDriver& driver, DriverBuffer& step2Output) {
    std::string input = reply.result1 + kStep2Separator + reply.result2 + kStep2Separator;
    step2Output.fill('\0');
    int step2 = driver.HsmStep2(input, step2Output);
    if (driver.Overran()) return SetDriverOverrun(document, driver.FileName());
    if (step2 != kOk) return Fail(document, kHsmStep2FailedMessage + std::string(DriverText(step2Output)), step2);
    drivers::DecodeBasicRecord(DriverText(step2Output), document);
    SetSuccess(document, kHsmReadSucceeded);
    return kOk;
}

}  // namespace

int RunHsmAssistedRead(Json::Value& document, DriverBuffer& buffer, int readResult,
                       const ReadCardConfig& config, drivers::ReaderDriver& driver) {
    // A driver without both steps cannot take the two-step read: the read
    // ends as the direct read did, and no absent entry point is called.
    if (!driver.ResolveEntryPoints().HsmSteps()) return Fail(document, DriverText(buffer), readResult);

    // The first step writes over the text of the iReadCardBas answer.
    int step1 = driver.HsmStep1(buffer);
    if (driver.Overran()) return SetDriverOverrun(document, driver.FileName());
    if (step1 != kOk) return Fail(document, DriverText(buffer), step1);
    const hsm::HsmRequestValues values = drivers::DecodeStep1Record(DriverText(buffer), document);
    hsm::HsmServiceOutcome call =
        hsm::CallHsmService(values, config.endpoint, {}, ServiceTrustOf(config, platform::ModuleDirectory()));
    // The service's text reaches the document and the second step as it came.
    PrintServiceCall(call);
    if (call.result != kOk) {
        return Fail(document, kHsmServiceCallFailedMessage + call.message,
                    FailureCode(call.result, kHsmServiceCallCodeOffset));
    }

    hsm::HsmReply reply =
        hsm::ReadHsmReply(call.message, values.inDivisor.empty(), values.outDivisor.empty());
    PrintReplyCode(reply);
    if (reply.retcode != hsm::kHsmReplySucceeded) return ReplyFailure(document, reply);
    PrintReplyResults(reply);
    return FinishWithStep2(document, reply, driver, buffer);
}

}  // namespace tolvar::flow
