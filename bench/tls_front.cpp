#include "bench/tls_front.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "bench/shared.h"

namespace tolvar::bench {
namespace fs = std::filesystem;

namespace {

constexpr char kStunnel[] = "/usr/bin/stunnel4";
constexpr double kStartSeconds = 5.0;  // stunnel4 listens well within this

fs::path NewFolder() {
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof name, "tolvar-bench-tls-%08x", random());
    fs::path dir = fs::temp_directory_path() / name;
    fs::create_directories(dir);
    return dir;
}

// RSA 2048, as services are commonly issued: the handshake's cost is the
// key's. The service's names hold 127.0.0.1, which the library checks.
bool MakeCertificates(const fs::path& dir) {
    std::ofstream(dir / "service.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string in = "cd '" + dir.string() + "' && ";
    const std::string quiet = " >/dev/null 2>&1";
    return std::system((in + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                             "-subj '/CN=tolvar bench CA'" + quiet).c_str()) == 0 &&
           std::system((in + "openssl req -newkey rsa:2048 -nodes -keyout service.key -out service.csr "
                             "-subj '/CN=127.0.0.1'" + quiet).c_str()) == 0 &&
           std::system((in + "openssl x509 -req -in service.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                             "-days 2 -extfile service.ext -out service.pem" + quiet).c_str()) == 0;
}

}  // namespace

TlsFront::TlsFront(int plainPort) : dir_(NewFolder()) {
    if (plainPort == 0) {
        why_ = "no plain service";
        return;
    }
    if (!MakeCertificates(dir_)) {
        why_ = "the openssl CLI could not make the certificates";
        return;
    }
    const int port = FreeLoopbackPort();
    std::ofstream(dir_ / "stunnel.conf") << "foreground = quiet\npid =\noutput = " << (dir_ / "stunnel.log").string()
                                         << "\n[hsm]\naccept = 127.0.0.1:" << port
                                         << "\nconnect = 127.0.0.1:" << plainPort
                                         << "\ncert = " << (dir_ / "service.pem").string()
                                         << "\nkey = " << (dir_ / "service.key").string() << "\n";
    front_ = std::make_unique<ChildProcess>(std::vector<std::string>{kStunnel, (dir_ / "stunnel.conf").string()});
    if (front_->running() && WaitForListener(port, kStartSeconds)) port_ = port;
    else why_ = "stunnel4 did not start (installed?)";
}

TlsFront::~TlsFront() {
    front_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

TlsFront& SharedTlsFront() {
    static TlsFront front(SharedHsmServicePort());
    return front;
}

}  // namespace tolvar::bench
