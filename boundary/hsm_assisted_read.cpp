#include "boundary/hsm_assisted_read.h"

#include <string>
#include <string_view>

#include "boundary/console.h"
#include "boundary/result_codes.h"
#include "boundary/result_document.h"
#include "drivers/record_decoding.h"
#include "hsm/hsm_service_call.h"
#include "hsm/hsm_texts.h"
#include "hsm/service_text.h"
#include "text/decimal.h"

namespace tolvar::boundary {
namespace {

using drivers::DriverBuffer;
using drivers::DriverText;
using hsm::ConsoleText;

constexpr char kStep2Separator[] = "|";
// The console lines of the two results, which show them masked.
constexpr char kResult1Label[] = "RESULT1: ";
constexpr char kResult2Label[] = "RESULT2: ";

// A text of the service's reply as its console line shows it.
std::string ShownReplyText(std::string_view text) { return ConsoleText(hsm::MaskedReplyText(text)); }

int Fail(Json::Value& document, const std::string& message, int code, const DocumentOutput& out) {
    SetFailure(document, message, code);
    return EmitResultDocument(document, out, code);
}

int ReplyFailure(Json::Value& document, const hsm::HsmReply& reply, const DocumentOutput& out) {
    return Fail(document,
                kHsmReplyFailedMessage + reply.retcodeText + kHsmReplyTextLabel + reply.retText,
                FailureCode(reply.retcode, kHsmReplyCodeOffset), out);
}

// The driver's second step with RESULT1 "|" RESULT2 "|", into the call's
// buffer zero-filled again (the Step1 record is in the document by now).
int FinishWithStep2(Json::Value& document, const hsm::HsmReply& reply,
                    const drivers::ReaderDriver& driver, DriverBuffer& step2Output,
                    const DocumentOutput& out) {
    std::string input = reply.result1 + kStep2Separator + reply.result2 + kStep2Separator;
    step2Output.fill('\0');
    int step2 = driver.HsmStep2(input, step2Output);
    if (driver.Overran()) return EmitDriverOverrun(document, driver.FileName(), out);
    if (step2 != kOk) {
        return Fail(document, kHsmStep2FailedMessage + std::string(DriverText(step2Output)), step2,
                    out);
    }
    drivers::DecodeBasicRecord(DriverText(step2Output), document);
    SetSuccess(document, kHsmReadSucceeded);
    return EmitResultDocument(document, out, kOk);
}

}  // namespace

int RunHsmAssistedRead(Json::Value& document, DriverBuffer& buffer, int readResult,
                       const ReadCardConfig& config, drivers::ReaderDriver& driver,
                       const DocumentOutput& out) {
    // A driver without both steps cannot take the two-step read: the read
    // ends as the direct read did, and no absent entry point is called.
    if (!driver.ResolveEntryPoints().HsmSteps()) return Fail(document, std::string(DriverText(buffer)), readResult, out);

    // The first step writes over the text of the iReadCardBas answer.
    int step1 = driver.HsmStep1(buffer);
    if (driver.Overran()) return EmitDriverOverrun(document, driver.FileName(), out);
    if (step1 != kOk) return Fail(document, std::string(DriverText(buffer)), step1, out);
    const hsm::HsmRequestValues values = drivers::DecodeStep1Record(DriverText(buffer), document);
    hsm::HsmServiceOutcome call = hsm::CallHsmService(values, config.endpoint);
    // The service's text reaches the console escaped (hsm::ConsoleText) and
    // the two results masked, the document and the second step as it came.
    // The RETCODE and RETTEXT lines are masked too: a reply may hold the
    // results inside either.
    PrintLine(text::DecimalText(call.result));
    PrintLine(ShownReplyText(call.message));
    if (call.result != kOk) {
        return Fail(document, kHsmServiceCallFailedMessage + call.message,
                    FailureCode(call.result, kHsmServiceCallCodeOffset), out);
    }

    hsm::HsmReply reply =
        hsm::ReadHsmReply(call.message, values.inDivisor.empty(), values.outDivisor.empty());
    PrintLine(ShownReplyText(reply.retcodeText));
    if (reply.retcode != hsm::kHsmReplySucceeded) return ReplyFailure(document, reply, out);
    PrintLine(std::string(kResult1Label) + hsm::MaskedResult(reply.result1));
    PrintLine(std::string(kResult2Label) + hsm::MaskedResult(reply.result2));
    PrintLine(ShownReplyText(reply.retText));
    return FinishWithStep2(document, reply, driver, buffer, out);
}

}  // namespace tolvar::boundary
