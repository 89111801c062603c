// One exchange with the HSM service: the request text goes out as in0 of
// callBusiness_fzyw, and the reply text or a failure message comes back.
#pragma once

#include <cstddef>
#include <string>

#include "hsm/hsm_texts.h"
#include "platform/tls.h"

namespace tolvar::hsm {

class SoapSession;

// The reply text or failure message fits a buffer of this size with its NUL.
inline constexpr std::size_t kMessageBufferSize = 1024;
inline constexpr int kMaxAttempts = 2;
inline constexpr int kConnectTimeoutSeconds = 2;
// Bounds on a stalled send or receive, so that a service that accepts the
// connection and never answers cannot hold the host's thread for ever.
inline constexpr int kSendTimeoutSeconds = 10;
inline constexpr int kReceiveTimeoutSeconds = 10;
// The ports an endpoint may name; the call refuses any other, before any
// connection, with kNotAPortMessage.
inline constexpr int kLowestPort = 1;
inline constexpr int kHighestPort = 65535;
inline constexpr char kNotAPortMessage[] = "not a port number (1 to 65535)";
constexpr bool IsServicePort(int port) { return port >= kLowestPort && port <= kHighestPort; }

// 调用加密机服务失败，请检查本地网络，错误码：
inline constexpr char kServiceCallFailedPrefix[] =
    "\xB5\xF7\xD3\xC3\xBC\xD3\xC3\xDC\xBB\xFA\xB7\xFE\xCE\xF1\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xBC\xEC"
    "\xB2\xE9\xB1\xBE\xB5\xD8\xCD\xF8\xC2\xE7\xA3\xAC\xB4\xED\xCE\xF3\xC2\xEB\xA3\xBA";

struct HsmCallTimeouts {
    int connectSeconds = kConnectTimeoutSeconds;
    int sendSeconds = kSendTimeoutSeconds;
    int receiveSeconds = kReceiveTimeoutSeconds;
};

// What an https:// endpoint's service is verified against. The chain, the
// dates and the host name are always checked, from TLS 1.2 on.
struct ServiceTrust {
    std::string caFilePath;  // the CA certificates (PEM); "": the system's trusted roots
    std::string refusal;     // set: the TLS settings cannot be followed; the call fails with it, connecting nowhere
};

// The words of a failed TLS start in the call's message and fault report,
// the same on every system; the platform's own words go to the report.
inline const char* TlsFailureText(platform::TlsCheck check) {
    switch (check) {
        case platform::TlsCheck::Passed: return "";
        case platform::TlsCheck::CaFile: return "TLS: the CA file TLSCAFile cannot be read or holds no certificate";
        case platform::TlsCheck::Handshake: return "TLS: the handshake failed (the service speaks no TLS, or broke it off)";
        case platform::TlsCheck::Version: return "TLS: the service offers nothing from TLS 1.2 on";
        case platform::TlsCheck::Chain: return "TLS: the service's certificate is not from a trusted CA";
        case platform::TlsCheck::Validity: return "TLS: the service's certificate is expired or not yet valid";
        case platform::TlsCheck::HostName: return "TLS: the service's certificate is for another host name";
        case platform::TlsCheck::TimedOut: return "TLS: the handshake did not end within the connect time-out";
        case platform::TlsCheck::Resources: return "TLS: the TLS library could not start (memory)";
    }
    return "TLS: the handshake failed";
}

struct HsmServiceOutcome {
    // 0, or the SOAP layer's error code of the last attempt: 28 when the
    // service cannot be reached (or the endpoint names no port 1 to 65535),
    // -1 when the connection closed (or stalled past a time-out, or the reply
    // outgrew its cap) without a reply (a bound that cuts a 2xx reply before
    // its envelope's opening tag is whole, or right after out, leaves a reply
    // of the wrong shape: 3); for a
    // SOAP Fault its class (fault_class.h): 1 client, 2 server, 8
    // must-understand, 39 version mismatch, 12 any other; 36 and 32 for a
    // MIME or DIME reply; the HTTP status for another reply that is neither
    // the response nor a Fault, 3 when that status is 2xx; 30 when TLS to
    // an https:// endpoint could not be started or was refused.
    int result = 0;
    // The reply text (GBK; empty for a null out), or kServiceCallFailedPrefix
    // and the result in decimal (for 30 followed by ": " and which TLS check
    // failed); at most kMessageBufferSize - 1 bytes, cut at
    // a character boundary.
    std::string message;
};

// Whether a TCP connection to the endpoint opens, made as the service call
// makes it (the same run time, endpoint parsing and connect time-out); the
// connection is closed at once and no request is sent.
struct ConnectOutcome {
    int result = 0;      // 0, or the SOAP layer's error code (28: not reachable)
    std::string reason;  // the SOAP layer's report of the failure
};
// An https:// endpoint's connection starts TLS too, verified against `trust`.
ConnectOutcome TryConnect(const std::string& endpoint, const HsmCallTimeouts& timeouts = {},
                          const ServiceTrust& trust = {});

// The host and port the service call connects to at endpoint. The port is
// the text between the host's ":" and the path when it is all digits within
// 1 to 65535, and 0 for anything else: the call then fails as a service that
// cannot be reached (28), before any connection. With no host the call
// connects nowhere.
struct ServiceAddress {
    std::string host;
    int port = 0;
};
ServiceAddress ServiceAddressOf(const std::string& endpoint);

// False when the SOAP layer takes the endpoint for a list: it separates
// endpoints at blanks and tries each in turn, each with its own host, port
// and path.
bool IsSingleEndpoint(const std::string& endpoint);

// Builds the request text, converts it to wide text and calls the service at
// endpoint, a second time at once when the first attempt fails. Each failed
// attempt writes the SOAP layer's fault report to standard error. Leaves the
// C runtime locale and every signal disposition of the process as they were.
// An https:// endpoint's exchange goes over TLS, verified against `trust`.
HsmServiceOutcome CallHsmService(const HsmRequestValues& values, const std::string& endpoint,
                                 const HsmCallTimeouts& timeouts = {}, const ServiceTrust& trust = {});

// The same call on a session made by the caller, who may have replaced its
// transport (the fuzz target feeds the run time's receive hook).
HsmServiceOutcome CallHsmServiceOn(SoapSession& session, const HsmRequestValues& values,
                                   const std::string& endpoint);

}  // namespace tolvar::hsm
