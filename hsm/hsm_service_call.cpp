#include "hsm/hsm_service_call.h"

#include <cstdio>

#include "hsm/hsm_namespaces.h"
#include "platform/decimal.h"
#include "platform/gbk.h"
#include "platform/platform.h"
#include "soapH.h"

namespace tolvar::hsm {
namespace {

constexpr int kHttpOkFirst = 200;
constexpr int kHttpOkLast = 299;

// One SOAP context for one call: whatever it allocated is released, its
// connection closed and the context finalised on every way out.
class SoapSession {
public:
    // The member's constructor has run soap_init.
    explicit SoapSession(const HsmCallTimeouts& timeouts) {
        soap_set_namespaces(&soap_, HsmNamespaces());
        soap_.connect_timeout = timeouts.connectSeconds;
        soap_.send_timeout = timeouts.sendSeconds;
        soap_.recv_timeout = timeouts.receiveSeconds;
        // Wide strings travel as UTF-8; narrow ones (fault texts) stay UTF-8.
        soap_.mode |= SOAP_C_UTFSTRING;
        soap_.imode |= SOAP_C_UTFSTRING;
        soap_.omode |= SOAP_C_UTFSTRING;
#ifdef MSG_NOSIGNAL
        // A peer that drops the connection mid-request must fail the send,
        // not raise SIGPIPE in the host's process.
        soap_.socket_flags = MSG_NOSIGNAL;
#endif
    }
    ~SoapSession() {
        soap_destroy(&soap_);
        soap_end(&soap_);
    }  // the member's destructor runs soap_done
    SoapSession(const SoapSession&) = delete;
    SoapSession& operator=(const SoapSession&) = delete;

    soap* get() { return &soap_; }

private:
    soap soap_;
};

std::string FitMessageBuffer(std::string text) {
    text.resize(platform::CutAtCharacter(text, kMessageBufferSize - 1));
    return text;
}

struct Exchanged {
    int result = SOAP_OK;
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
        exchanged.result = soap_call___ns1__callBusiness_USCOREfzyw(session.get(), endpoint.c_str(),
                                                                    nullptr, &request, response);
        if (exchanged.result == SOAP_OK) {
            if (response.out) exchanged.reply = *response.out;
            return exchanged;
        }
        soap_print_fault(session.get(), stderr);
    }
    // A 2xx reply that is neither the response nor a Fault leaves the run
    // time's error at the HTTP status: it is a reply of the wrong shape.
    if (exchanged.result >= kHttpOkFirst && exchanged.result <= kHttpOkLast) exchanged.result = SOAP_TAG_MISMATCH;
    return exchanged;
}

std::string FailureMessage(int result) {
    return FitMessageBuffer(kServiceCallFailedPrefix + platform::DecimalText(result));
}

}  // namespace

ConnectOutcome TryConnect(const std::string& endpoint, const HsmCallTimeouts& timeouts) {
    SoapSession session(timeouts);
    soap* s = session.get();
    soap_set_endpoint(s, endpoint.c_str());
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
    return {session.get()->host, session.get()->port};
}

bool IsSingleEndpoint(const std::string& endpoint) { return endpoint.find(' ') == std::string::npos; }

HsmServiceOutcome CallHsmService(const HsmRequestValues& values, const std::string& endpoint,
                                 const HsmCallTimeouts& timeouts) {
    std::wstring requestText = platform::AnsiToWide(BuildHsmRequestText(values));
    Exchanged exchanged;
    {
        SoapSession session(timeouts);
        exchanged = Exchange(session, endpoint, requestText);
    }
    if (exchanged.result != SOAP_OK) return {exchanged.result, FailureMessage(exchanged.result)};
    return {SOAP_OK, FitMessageBuffer(platform::WideToAnsi(exchanged.reply))};
}

}  // namespace tolvar::hsm
