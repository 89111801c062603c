// One SOAP context for one service call, configured as every call uses it:
// the contract's namespaces, the time-outs, UTF-8 strings, and the bounds on
// what the service may send. Its transport is the platform's: each wait ends
// at its own deadline, however often the host's signals interrupt it, and
// the host name is looked up once for both attempts. Whatever the context
// allocated is released, its connection closed and the context finalised on
// every way out. An https:// endpoint's connection carries TLS, started and
// verified in the connect and its records sent and received within the same
// bounds as plain bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "hsm/hsm_service_call.h"
#include "platform/platform.h"
#include "stdsoap2.h"

namespace tolvar::hsm {

// The most a reply may bring, headers included: far above any reply the read
// can use (about 1.5 KB), and small enough that the run time's costliest
// parsing (its attribute handling is quadratic) stays well under a second.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The context lives on the heap: with its 64 KiB buffer it would take most
// of a small host thread's stack. An allocation that fails throws
// std::bad_alloc, and the call ends as out of memory.
class SoapSession {
public:
    explicit SoapSession(const HsmCallTimeouts& timeouts, const ServiceTrust& trust = {});
    ~SoapSession();  // the context's destructor then runs soap_done
    SoapSession(const SoapSession&) = delete;
    SoapSession& operator=(const SoapSession&) = delete;

    soap* get() { return soap_.get(); }

    // Where the run time's report of each failed attempt goes: standard
    // error, or another stream (or nowhere: nullptr) for a caller that fails
    // calls by the thousand on purpose, such as the fuzz target.
    void ReportFaultsTo(std::FILE* stream) { faultReports_ = stream; }
    std::FILE* faultReports() const { return faultReports_; }
    // Which TLS check ended the last connection attempt; "" when none did.
    const std::string& tlsFailure() const { return tlsFailure_; }

private:
    static int ParseHttpHeaders(soap* context);
    static int StartReply(soap* context);
    static int EndReply(soap* context);
    static SOAP_SOCKET Open(soap* context, const char* endpoint, const char* host, int port);
    static int Close(soap* context, SOAP_SOCKET socket);
    static std::size_t Receive(soap* context, char* buffer, std::size_t size);
    static int Send(soap* context, const char* data, std::size_t size);
    SOAP_SOCKET StartTls(soap* context, platform::SocketHandle socket, const char* host);

    // Declared before the context, so that the context's own close of its
    // connection (soap_done, in its destructor) still finds them.
    ServiceTrust trust_;
    platform::TlsChannel* channel_ = nullptr;  // the connection's TLS session, when it has one
    std::string tlsFailure_;
    std::unique_ptr<soap> soap_;  // its constructor has run soap_init
    std::FILE* faultReports_ = stderr;
    int (*runtimeParse_)(soap*) = nullptr;
    int receiveSeconds_ = 0;
    platform::Deadline replyDeadline_ = platform::Deadline::max();
    // The one look-up of the call, for the host it names.
    bool lookedUp_ = false;
    std::string lookedUpHost_;
    platform::HostAddress hostAddress_;
};

}  // namespace tolvar::hsm
