#include "boundary/hsm_assisted_read.h"

#include <climits>
#include <string>
#include <string_view>

#include "boundary/console.h"
#include "boundary/result_codes.h"
#include "boundary/result_document.h"
#include "drivers/record_decoding.h"
#include "hsm/hsm_service_call.h"
#include "hsm/hsm_texts.h"
#include "hsm/service_text.h"
#include "platform/decimal.h"

namespace tolvar::boundary {
namespace {

using drivers::DriverBuffer;
using drivers::DriverText;
using hsm::ConsoleText;

constexpr char kStep2Separator[] = "|";
// The console lines of the two results, which show them masked.
constexpr char kResult1Label[] = "RESULT1: ";
constexpr char kResult2Label[] = "RESULT2: ";

// code - offset, held at INT_MIN rather than wrapping for a service that
// answers with an extreme RETCODE. A failure never ends with 0, which every
// host reads as "card read": a code equal to the offset gives -offset.
int Offset(int code, int offset) {
    long long shifted = static_cast<long long>(code) - offset;
    if (shifted == 0) return -offset;
    return shifted < INT_MIN ? INT_MIN : static_cast<int>(shifted);
}

std::string Member(const Json::Value& document, const char* key) {
    return document.get(key, "").asString();
}

// The request values as the Step1 record put them into the document.
hsm::HsmRequestValues RequestValues(const Json::Value& document) {
    return {Member(document, "QHDM"),       Member(document, "ATR"),
            Member(document, "ALGMark"),    Member(document, "CardIDCode"),
            Member(document, "InDivisor"),  Member(document, "InIdentifyInfo"),
            Member(document, "OutDivisor"), Member(document, "OutIdentifyInfo")};
}

// A text of the service's reply as its console line shows it.
std::string ShownReplyText(std::string_view text) { return ConsoleText(hsm::MaskedReplyText(text)); }

int Fail(Json::Value& document, const std::string& message, int code, char* out) {
    SetFailure(document, message, code);
    return EmitResultDocument(document, out, code);
}

int ReplyFailure(Json::Value& document, const hsm::HsmReply& reply, char* out) {
    return Fail(document,
                kHsmReplyFailedMessage + reply.retcodeText + kHsmReplyTextLabel + reply.retText,
                Offset(reply.retcode, kHsmReplyCodeOffset), out);
}

// The driver's second step with RESULT1 "|" RESULT2 "|", into the call's
// buffer zero-filled again (the Step1 record is in the document by now).
int FinishWithStep2(Json::Value& document, const hsm::HsmReply& reply,
                    const drivers::ReaderDriver& driver, DriverBuffer& step2Output, char* out) {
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
                       char* out) {
    // A driver without both steps cannot take the two-step read: the read
    // ends as the direct read did, and no absent entry point is called.
    if (!driver.ResolveEntryPoints().HsmSteps()) return Fail(document, std::string(DriverText(buffer)), readResult, out);

    // The first step writes over the text of the iReadCardBas answer.
    int step1 = driver.HsmStep1(buffer);
    if (driver.Overran()) return EmitDriverOverrun(document, driver.FileName(), out);
    if (step1 != kOk) return Fail(document, std::string(DriverText(buffer)), step1, out);
    drivers::DecodeStep1Record(DriverText(buffer), document);

    hsm::HsmRequestValues values = RequestValues(document);
    hsm::HsmServiceOutcome call = hsm::CallHsmService(values, config.endpoint);
    // The service's text reaches the console escaped (hsm::ConsoleText) and
    // the two results masked, the document and the second step as it came.
    // The RETCODE and RETTEXT lines are masked too: a reply may hold the
    // results inside either.
    PrintLine(platform::DecimalText(call.result));
    PrintLine(ShownReplyText(call.message));
    if (call.result != kOk) {
        return Fail(document, kHsmServiceCallFailedMessage + call.message,
                    Offset(call.result, kHsmServiceCallCodeOffset), out);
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
