// TLS to the HSM service over the platform's own connection (tls_posix.cpp,
// tls_win32.cpp): every wait of the handshake and of the records keeps the
// deadline it is given, as the plain exchange's waits do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/network.h"

namespace tolvar::platform {

// What ended a session's start; Passed is the one way on. Verification is
// never optional: the chain, the dates and the host name are always checked,
// and nothing older than TLS 1.2 is spoken.
enum class TlsCheck {
    Passed,
    CaFile,     // the CA file could not be read, or holds no certificate
    Handshake,  // the peer broke off, or spoke no TLS
    Version,    // the peer offered nothing from TLS 1.2 on
    Chain,      // the certificate does not lead to a trusted root
    Validity,   // the certificate (or one of its chain) is expired or not yet valid
    HostName,   // the certificate names another host (subjectAltName DNS or IP)
    TimedOut,   // the handshake did not end by its deadline
    Resources,  // the system lacked memory or the TLS library failed to start
};

// The service's certificate as it came, for a technician's diagnosis.
struct TlsCertificateInfo {
    std::string subject, issuer;
    std::vector<std::string> names;  // subjectAltName entries, DNS names and IP addresses
    std::string notBefore, notAfter; // UTC, "YYYY-MM-DD HH:MM:SS"
};

struct TlsChannel;  // one session, per OS

struct TlsStart {
    TlsChannel* channel = nullptr;  // null unless check == Passed; ended by EndTls
    TlsCheck check = TlsCheck::Handshake;
    std::string reason;                     // which check failed, in words (no secrets, no card data)
    std::optional<TlsCertificateInfo> peer; // the service's certificate when one came
};

// A TLS 1.2+ client session over a connected socket, verified against the CA
// file (PEM; "" for the system's trusted roots) and `hostName` (a DNS name or
// a dotted address, matched against subjectAltName). The handshake ends by
// `deadline`. The socket stays the caller's, on failure too.
TlsStart StartTls(SocketHandle socket, const std::string& hostName, const std::string& caFilePath, Deadline deadline);
// As ReceiveSome: up to `size` bytes of plain text as soon as some have come;
// 0 at the end of the stream (close_notify or not), at the deadline and on an
// error, a record that does not verify included.
std::size_t TlsReceiveSome(TlsChannel* channel, char* buffer, std::size_t size, Deadline deadline);
// As SendAll: all `size` bytes by `deadline`; false otherwise. Never raises SIGPIPE.
bool TlsSendAll(TlsChannel* channel, const char* data, std::size_t size, Deadline deadline);
// Sends close_notify when it can go at once, and frees the session; the
// socket stays open, for the caller to close. Null is allowed.
void EndTls(TlsChannel* channel);

}  // namespace tolvar::platform
