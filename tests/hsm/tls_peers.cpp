#include "tls_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

fs::path FolderOfOwn(const std::string& name) {
    std::random_device random;
    fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(random()));
    fs::create_directories(dir);
    return dir;
}

// Ports stunnel tries, from a random start: it fails to start on one taken.
constexpr int kFirstPort = 20000;
constexpr int kPortSpan = 30000;
constexpr int kPortTries = 16;

}  // namespace

const Certificates& Certificates::Get() {
    static const Certificates made;
    return made;
}

Certificates::Certificates() : dir_(FolderOfOwn("tolvar-tls-test")) {
    made = MakeCa("ca") && MakeCa("other-ca") &&
           Issue("ca", "service", "IP:127.0.0.1,DNS:localhost", "-days 2", service) &&
           Issue("other-ca", "from-other-ca", "IP:127.0.0.1,DNS:localhost", "-days 2", fromOtherCa) &&
           Issue("ca", "other-host", "DNS:service.invalid", "-days 2", otherHost) &&
           Issue("ca", "expired", "IP:127.0.0.1,DNS:localhost", "-startdate 20200101000000Z -enddate 20200201000000Z",
                 expired) &&
           Issue("ca", "client-only", "IP:127.0.0.1,DNS:localhost", "-days 2", clientOnly,
                 "extendedKeyUsage = clientAuth\n");
    ca = dir_ / "ca.pem";
    otherCa = dir_ / "other-ca.pem";
}

Certificates::~Certificates() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool Certificates::MakeCa(const std::string& name) {
    const fs::path db = dir_ / (name + ".db");
    fs::create_directories(db);
    std::ofstream(db / "index.txt");
    std::ofstream(db / "serial") << "1000\n";
    std::ofstream(dir_ / (name + ".cnf")) << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << (db / "index.txt").string()
                                          << "\nnew_certs_dir = " << db.string() << "\nserial = " << (db / "serial").string()
                                          << "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                             "[any]\ncommonName = supplied\n";
    return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Tolvar-test-" + name + " -keyout " +
               Quoted(dir_ / (name + ".key")) + " -out " + Quoted(dir_ / (name + ".pem")));
}

bool Certificates::Issue(const std::string& ca, const std::string& name, const std::string& names,
                         const std::string& dates, Identity& identity, const std::string& moreExtensions) {
    identity = {dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const fs::path request = dir_ / (name + ".csr"), extensions = dir_ / (name + ".ext");
    std::ofstream(extensions) << "[service]\nsubjectAltName = " << names << "\nbasicConstraints = CA:FALSE\n"
                            << moreExtensions;
    return Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + Quoted(identity.key) +
               " -out " + Quoted(request)) &&
           Run("openssl ca -batch -notext -config " + Quoted(dir_ / (ca + ".cnf")) + " -cert " +
               Quoted(dir_ / (ca + ".pem")) + " -keyfile " + Quoted(dir_ / (ca + ".key")) + " -in " + Quoted(request) +
               " -out " + Quoted(identity.certificate) + " " + dates + " -extfile " + Quoted(extensions) +
               " -extensions service");
}

Stunnel::Stunnel(const fs::path& dir, const Identity& identity, int plainPort, const std::string& options)
    : dir_(dir) {
    std::random_device random;
    const int start = static_cast<int>(random() % kPortSpan);
    // In the background once it listens: it binds before it lets go.
    for (int i = 0; i < kPortTries && !started_; ++i) {
        port_ = kFirstPort + (start + i) % kPortSpan;
        std::ofstream(dir_ / "stunnel.conf") << "foreground = no\npid = " << (dir_ / "stunnel.pid").string()
                                             << "\n[service]\naccept = 127.0.0.1:" << port_
                                             << "\nconnect = 127.0.0.1:" << plainPort
                                             << "\ncert = " << identity.certificate.string()
                                             << "\nkey = " << identity.key.string() << "\n"
                                             << options;
        started_ = Run("stunnel " + Quoted(dir_ / "stunnel.conf"));
    }
    for (int i = 0; started_ && i < 100 && !fs::exists(dir_ / "stunnel.pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!started_) ADD_FAILURE() << "stunnel did not start";
}

Stunnel::~Stunnel() {
    if (started_) Run("kill $(cat " + Quoted(dir_ / "stunnel.pid") + ")");
}

NodeTlsPeer::NodeTlsPeer(const Identity& identity, const std::string& mode, int connections,
                         const fs::path& replyFile) {
    const std::string command = "node " + Quoted(TOLVAR_TLS_PEER_SCRIPT) + " " + Quoted(identity.certificate) + " " +
                                Quoted(identity.key) + " " + mode + " " + std::to_string(connections) + " " +
                                Quoted(replyFile);
    process_ = popen(command.c_str(), "r");
    char line[128] = {};
    if (!process_ || !std::fgets(line, sizeof line, process_)) {
        ADD_FAILURE() << "the Node TLS peer did not start: " << command;
        return;
    }
    const std::string listening = line;
    const std::string prefix = "listening on 127.0.0.1:";
    if (listening.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "unexpected first line of the Node TLS peer: " << listening;
        return;
    }
    port_ = listening.substr(prefix.size());
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) port_.pop_back();
}

NodeTlsPeer::~NodeTlsPeer() {
    if (process_) pclose(process_);
}

}  // namespace tolvar::test
