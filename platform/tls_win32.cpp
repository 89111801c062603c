// Placeholder until the TLS session is built for this system: every start
// fails as a handshake that could not be made.
#include "platform/tls.h"

namespace tolvar::platform {

struct TlsChannel {};

TlsStart StartTls(SocketHandle, const std::string&, const std::string&, Deadline) {
    TlsStart start;
    start.check = TlsCheck::Handshake;
    start.reason = "TLS is not available in this build";
    return start;
}

std::size_t TlsReceiveSome(TlsChannel*, char*, std::size_t, Deadline) { return 0; }

bool TlsSendAll(TlsChannel*, const char*, std::size_t, Deadline) { return false; }

void EndTls(TlsChannel* channel) { delete channel; }

}  // namespace tolvar::platform
