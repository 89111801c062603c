#include "bench/tls_service.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace tolvar::bench {
namespace fs = std::filesystem;

namespace {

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

TlsService::TlsService() : dir_(NewFolder()) {
    static const std::string kListening = "listening on 127.0.0.1:";
    if (!MakeCertificates(dir_)) {
        why_ = "the openssl CLI could not make the certificates";
        return;
    }
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        TOLVAR_HSM_SIM_PATH, "--host", "127.0.0.1", "--port", "0", "--log", "/dev/null", "--tls-cert",
        (dir_ / "service.pem").string(), "--tls-key", (dir_ / "service.key").string()});
    std::string line = service_->FirstLine();
    if (line.rfind(kListening, 0) == 0) port_ = std::atoi(line.c_str() + kListening.size());
    else why_ = "the simulated service did not serve HTTPS";
}

TlsService::~TlsService() {
    service_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

TlsService& SharedTlsService() {
    static TlsService service;
    return service;
}

}  // namespace tolvar::bench
