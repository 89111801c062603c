// The TLS side of the HSM round trip: a throw-away CA and a certificate for
// 127.0.0.1 made with the openssl CLI, and a TLS front before the simulated
// service (stunnel4, relaying to its plain port), so that the TLS round trip
// and the plain one reach the same service.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "bench/os.h"

namespace tolvar::bench {

class TlsFront {
public:
    // Before the plain service at 127.0.0.1:plainPort; port() is 0 when the
    // certificates or the front could not be made (openssl or stunnel4 missing).
    explicit TlsFront(int plainPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return port_; }
    // The folder holding ca.pem, the CA the front's certificate is issued by.
    const std::filesystem::path& folder() const { return dir_; }
    std::string why() const { return why_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> front_;
    int port_ = 0;
    std::string why_;
};

// The shared front before SharedHsmServicePort's service, made once a run.
TlsFront& SharedTlsFront();

}  // namespace tolvar::bench
