// The TLS side of the HSM round trip: a throw-away CA and a certificate for
// 127.0.0.1 made with the openssl CLI, and a second simulated service serving
// HTTPS with it, so that the TLS round trip and the plain one meet the same
// service's work.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "bench/os.h"

namespace tolvar::bench {

class TlsService {
public:
    // port() is 0 when the certificates or the service could not be made;
    // why() says which.
    TlsService();
    ~TlsService();
    TlsService(const TlsService&) = delete;
    TlsService& operator=(const TlsService&) = delete;

    int port() const { return port_; }
    // The CA the service's certificate is issued by (PEM).
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> service_;
    int port_ = 0;
    std::string why_;
};

// The TLS service of the run, started once.
TlsService& SharedTlsService();

}  // namespace tolvar::bench
