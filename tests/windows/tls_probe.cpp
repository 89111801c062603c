// The platform's TLS client against a peer on loopback, as the service call
// uses it: connects, starts TLS, and when that passes sends a request and
// prints the reply. Prints the check StartTls gave first, then its reason,
// then the service's certificate as it came, so that a script can tell
// which check refused a peer.
//
//   tolvar-tls-probe HOST PORT CA_FILE SECONDS   (CA_FILE "-": the system's roots)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/network.h"
#include "platform/tls.h"

namespace {

using tolvar::platform::TlsCheck;

const char* CheckName(TlsCheck check) {
    switch (check) {
        case TlsCheck::Passed: return "Passed";
        case TlsCheck::CaFile: return "CaFile";
        case TlsCheck::Handshake: return "Handshake";
        case TlsCheck::Version: return "Version";
        case TlsCheck::Chain: return "Chain";
        case TlsCheck::Validity: return "Validity";
        case TlsCheck::HostName: return "HostName";
        case TlsCheck::TimedOut: return "TimedOut";
        case TlsCheck::Resources: return "Resources";
    }
    return "?";
}

constexpr char kRequest[] = "POST /WebServiceTz/services/callBusiness HTTP/1.1\r\nHost: probe\r\n\r\n";

}  // namespace

int main(int argc, char** argv) {
    namespace platform = tolvar::platform;
    if (argc != 5) {
        std::fprintf(stderr, "usage: tolvar-tls-probe HOST PORT CA_FILE SECONDS\n");
        return 2;
    }
    const std::string host = argv[1];
    const std::string caFile = std::string(argv[3]) == "-" ? "" : argv[3];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    platform::HostAddress address = platform::LookUpHost(host, deadline);
    if (!address.found) {
        std::printf("no address: %s\n", address.reason.c_str());
        return 1;
    }
    platform::Connection connection =
        platform::ConnectTcp(address.address, static_cast<std::uint16_t>(std::atoi(argv[2])), deadline);
    if (connection.socket == platform::kNoSocket) {
        std::printf("no connection: %s\n", connection.reason.c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    platform::TlsStart start = platform::StartTls(connection.socket, host, caFile, deadline);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("check: %s\nreason: %s\nmilliseconds: %lld\n", CheckName(start.check), start.reason.c_str(),
                static_cast<long long>(took.count()));
    if (start.peer) {
        std::printf("subject: %s\nissuer: %s\nvalid: %s to %s\n", start.peer->subject.c_str(),
                    start.peer->issuer.c_str(), start.peer->notBefore.c_str(), start.peer->notAfter.c_str());
        for (const std::string& name : start.peer->names) std::printf("name: %s\n", name.c_str());
    }
    if (start.check == TlsCheck::Passed) {
        const bool sent = platform::TlsSendAll(start.channel, kRequest, sizeof kRequest - 1, deadline);
        std::string reply;
        char buffer[512];
        while (sent) {
            std::size_t got = platform::TlsReceiveSome(start.channel, buffer, sizeof buffer, deadline);
            if (got == 0) break;
            reply.append(buffer, got);
        }
        std::printf("sent: %s\nreply: %s\n", sent ? "yes" : "no", reply.c_str());
        platform::EndTls(start.channel);
    }
    platform::CloseSocket(connection.socket);
    return 0;
}
