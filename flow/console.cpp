#include "flow/console.h"

#include "hsm/service_text.h"
#include "text/decimal.h"

namespace tolvar::flow {
namespace {

constexpr char kFullPathLabel[] = "FullPath:";
// The console lines of the two results, which show them masked.
constexpr char kResult1Label[] = "RESULT1: ";
constexpr char kResult2Label[] = "RESULT2: ";

// A text of the service's reply as its console line shows it.
std::string ShownReplyText(std::string_view text) { return hsm::ConsoleText(hsm::MaskedReplyText(text)); }

}  // namespace

void PrintUnknownConfigurationPath(const std::string& failure) {
    PrintLine(std::string(kFullPathLabel) + "(" + failure + ")");
}

void PrintConfiguration(const std::string& path, const ReadCardConfig* config) {
    const std::string fullPathLine = kFullPathLabel + path;
    if (!config) {
        PrintLine(fullPathLine);
        return;
    }
    PrintLines({fullPathLine, config->hsm, config->hostName, config->port, config->endpoint, config->search});
}

void PrintServiceCall(const hsm::HsmServiceOutcome& call) {
    PrintLine(text::DecimalText(call.result));
    PrintLine(ShownReplyText(call.message));
}

void PrintReplyCode(const hsm::HsmReply& reply) { PrintLine(ShownReplyText(reply.retcodeText)); }

void PrintReplyResults(const hsm::HsmReply& reply) {
    PrintLine(std::string(kResult1Label) + hsm::MaskedResult(reply.result1));
    PrintLine(std::string(kResult2Label) + hsm::MaskedResult(reply.result2));
    PrintLine(ShownReplyText(reply.retText));
}

}  // namespace tolvar::flow
