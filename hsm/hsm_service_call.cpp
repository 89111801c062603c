#include "hsm/hsm_service_call.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "hsm/fault_class.h"
#include "hsm/service_text.h"
#include "hsm/soap_session.h"
#include "platform/platform.h"
#include "text/decimal.h"
#include "text/gbk.h"
#include "soapH.h"

namespace tolvar::hsm {
namespace {

constexpr int kHttpOkFirst = 200;
constexpr int kHttpOkLast = 299;
// The digits of kHighestPort: a longer number is no port, and stoi is not
// handed one it cannot hold.
constexpr std::size_t DecimalDigits(int number) { return number < 10 ? 1 : 1 + DecimalDigits(number / 10); }
constexpr std::size_t kMaxPortDigits = DecimalDigits(kHighestPort);

// The port the endpoint names between the host's ":" and the path, when it
// is all digits and within 1 to 65535; 0 for anything else. The run time
// would read the leading digits and cut them to 16 bits: Port=88544 would
// send the card's values to port 23008.
int EndpointPort(const std::string& endpoint) {
    std::size_t scheme = endpoint.find("://");
    std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t path = std::min(endpoint.find('/', start), endpoint.size());
    std::size_t colon = endpoint.find(':', start);
    if (colon >= path) return 0;
    std::string digits = endpoint.substr(colon + 1, path - colon - 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    // Zeros in front change no number: "09006" is port 9006.
    const std::size_t significant = digits.find_first_not_of('0');
    if (significant == std::string::npos || digits.size() - significant > kMaxPortDigits) return 0;
    int port = std::stoi(digits.substr(significant));
    return IsServicePort(port) ? port : 0;
}

// An attempt at an endpoint without a port fails before any connection, as
// one whose service cannot be reached.
int RefuseEndpoint(soap* context) {
    return soap_set_receiver_error(context, kNotAPortMessage, "no connection tried", SOAP_TCP_ERROR);
}

std::string FitMessageBuffer(std::string text) {
    text.resize(text::CutAtCharacter(text, kMessageBufferSize - 1));
    return text;
}

// The service's words in the report (a Fault's code, reason and detail, an
// HTTP error's body) as a console shows them, so that the report keeps its
// three lines and no reply writes controls onto the host's console, nor
// RESULT1 and RESULT2 in clear into a host's log. The report's stand-in texts
// are set first, as soap_print_fault would set them.
void ShowServiceTextEscaped(soap* context) {
    const char** code = soap_faultcode(context);
    if (code && !*code) soap_set_fault(context);
    const char** texts[] = {soap_faultcode(context), soap_faultstring(context), soap_faultdetail(context),
                            context->version == 2 && soap_fault_subcode(context) ? soap_faultsubcode(context)
                                                                                 : nullptr};
    for (const char** text : texts) {
        if (!text || !*text) continue;
        std::string shown = ConsoleText(MaskedReplyText(*text));
        if (shown == *text) continue;
        if (char* copy = soap_strdup(context, shown.c_str())) *text = copy;
    }
}

// The run time's own report of the failed attempt, as soap_print_fault
// writes it, guarded by the platform so that a host whose standard error is a
// broken pipe gets no SIGPIPE.
void ReportFault(SoapSession& session) {
    if (!session.faultReports()) return;
    ShowServiceTextEscaped(session.get());
    platform::WriteStreamBy(
        session.faultReports(),
        [](std::FILE* stream, void* soap) { soap_print_fault(static_cast<struct soap*>(soap), stream); },
        session.get());
}

struct Exchanged {
    int result = SOAP_OK;
    std::string tlsFailure;  // which TLS check ended the last attempt, for a result of SOAP_SSL_ERROR
    std::wstring reply;  // copied out before the context that owns it is released
};

// Up to kMaxAttempts calls on the one context; the generated call resets it
// for each message. A null out (absent or nil) reads as an empty reply.
Exchanged Exchange(SoapSession& session, const std::string& endpoint, std::wstring& requestText) {
    _ns1__callBusiness_USCOREfzyw request;
    request.in0 = &requestText;
    Exchanged exchanged;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        _ns1__callBusiness_USCOREfzywResponse response;
        exchanged.result = EndpointPort(endpoint) == 0
                               ? RefuseEndpoint(session.get())
                               : soap_call___ns1__callBusiness_USCOREfzyw(session.get(), endpoint.c_str(), nullptr,
                                                                          &request, response);
        if (exchanged.result == SOAP_OK) {
            if (response.out) exchanged.reply = *response.out;
            return exchanged;
        }
        // Classed before the report: for want of a code the report writes a
        // stand-in one (SOAP-ENV:Client) into the context.
        exchanged.result = ClassifyReceivedFault(session.get(), exchanged.result);
        exchanged.tlsFailure = session.tlsFailure();
        ReportFault(session);
    }
    // A 2xx reply that is neither the response nor a Fault leaves the run
    // time's error at the HTTP status: it is a reply of the wrong shape.
    if (exchanged.result >= kHttpOkFirst && exchanged.result <= kHttpOkLast) exchanged.result = SOAP_TAG_MISMATCH;
    return exchanged;
}

std::string FailureMessage(const Exchanged& exchanged) {
    std::string message = kServiceCallFailedPrefix + text::DecimalText(exchanged.result);
    if (exchanged.result == SOAP_SSL_ERROR && !exchanged.tlsFailure.empty()) message += ": " + exchanged.tlsFailure;
    return FitMessageBuffer(std::move(message));
}

}  // namespace

ConnectOutcome TryConnect(const std::string& endpoint, const HsmCallTimeouts& timeouts, const ServiceTrust& trust) {
    SoapSession session(timeouts, trust);
    soap* s = session.get();
    soap_set_endpoint(s, endpoint.c_str());
    if (EndpointPort(endpoint) == 0)
        RefuseEndpoint(s);
    else
        s->socket = s->fopen(s, endpoint.c_str(), s->host, s->port);
    ConnectOutcome outcome;
    if (s->error != SOAP_OK) {
        outcome.result = s->error;
        soap_set_fault(s);
        const char* text = soap_fault_string(s);
        const char* detail = soap_fault_detail(s);
        outcome.reason = std::string(text ? text : "") + (detail && *detail ? std::string(": ") + detail : "");
    }
    soap_closesock(s);
    return outcome;
}

ServiceAddress ServiceAddressOf(const std::string& endpoint) {
    SoapSession session(HsmCallTimeouts{});
    soap_set_endpoint(session.get(), endpoint.c_str());
    return {session.get()->host, EndpointPort(endpoint)};
}

bool IsSingleEndpoint(const std::string& endpoint) { return endpoint.find(' ') == std::string::npos; }

HsmServiceOutcome CallHsmService(const HsmRequestValues& values, const std::string& endpoint,
                                 const HsmCallTimeouts& timeouts, const ServiceTrust& trust) {
    SoapSession session(timeouts, trust);
    return CallHsmServiceOn(session, values, endpoint);
}

HsmServiceOutcome CallHsmServiceOn(SoapSession& session, const HsmRequestValues& values,
                                   const std::string& endpoint) {
    std::wstring requestText = platform::AnsiToWide(BuildHsmRequestText(values));
    Exchanged exchanged = Exchange(session, endpoint, requestText);
    if (exchanged.result != SOAP_OK) return {exchanged.result, FailureMessage(exchanged)};
    return {SOAP_OK, FitMessageBuffer(platform::WideToAnsi(exchanged.reply))};
}

}  // namespace tolvar::hsm
