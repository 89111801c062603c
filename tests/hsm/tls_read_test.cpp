// The HSM-assisted read over TLS end to end, as a host sees it: the real
// library, the simulated drivers, and peers whose certificates come from a
// throw-away CA the test makes with the openssl command line: tolvar-hsm-sim
// serving HTTPS, stunnel in front of a recording peer, and peers that stall,
// babble or speak plain HTTP. Loopback only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "flow/config.h"
#include "hsm/hsm_service_call.h"
#include "loopback_server.h"
#include "simulated_hsm_service.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kNeedsHsm = -24;
constexpr int kTlsFailureCode = 30 - 40000;  // the run time's TLS error, in the service call's range
// Two attempts, each with its 2-second handshake bound, and a wide margin.
constexpr auto kRefusalBound = std::chrono::seconds(8);
// Long enough for the service to see both attempts of a refused read.
constexpr int kShortIdleExitSeconds = 2;
const std::string kResult1 = "0123456789ABCDEF0123456789ABCDEF";
const std::string kResult2 = "FEDCBA9876543210FEDCBA9876543210";
const std::string kReply = "<RETCODE>1</RETCODE><RESULT1>" + kResult1 + "</RESULT1><RESULT2>" + kResult2 +
                           "</RESULT2><RETTEXT>OK</RETTEXT>";

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A certificate and its key.
struct Identity {
    fs::path certificate, key;
};

// The test's own CAs and the service certificates they issue, made once for
// the whole program.
class Certificates {
public:
    static const Certificates& Get() {
        static const Certificates made;
        return made;
    }
    fs::path dir;
    fs::path ca, otherCa;
    Identity service;        // IP 127.0.0.1 and DNS localhost
    Identity fromOtherCa;    // the same names, another CA
    Identity otherHost;      // DNS service.invalid only, from the CA
    Identity expired;        // the right names, expired in 2020
    bool made = false;

private:
    Certificates() {
        std::random_device random;
        dir = fs::temp_directory_path() / ("tolvar-tls-test-" + std::to_string(random()));
        fs::create_directories(dir);
        made = MakeCa("ca") && MakeCa("other-ca") &&
               Issue("ca", "service", "IP:127.0.0.1,DNS:localhost", "-days 2", service) &&
               Issue("other-ca", "from-other-ca", "IP:127.0.0.1,DNS:localhost", "-days 2", fromOtherCa) &&
               Issue("ca", "other-host", "DNS:service.invalid", "-days 2", otherHost) &&
               Issue("ca", "expired", "IP:127.0.0.1,DNS:localhost",
                     "-startdate 20200101000000Z -enddate 20200201000000Z", expired);
        ca = dir / "ca.pem";
        otherCa = dir / "other-ca.pem";
    }
    ~Certificates() { fs::remove_all(dir); }

    bool MakeCa(const std::string& name) {
        fs::create_directories(dir / (name + ".db"));
        std::ofstream(dir / (name + ".db/index.txt"));
        std::ofstream(dir / (name + ".db/serial")) << "1000\n";
        std::ofstream(dir / (name + ".cnf"))
            << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << (dir / (name + ".db/index.txt")).string()
            << "\nnew_certs_dir = " << (dir / (name + ".db")).string()
            << "\nserial = " << (dir / (name + ".db/serial")).string()
            << "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n";
        return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Tolvar-test-" + name + " -keyout " +
                   Quoted(dir / (name + ".key")) + " -out " + Quoted(dir / (name + ".pem")));
    }

    bool Issue(const std::string& ca, const std::string& name, const std::string& names, const std::string& dates,
               Identity& identity) {
        identity = {dir / (name + ".pem"), dir / (name + ".key")};
        const fs::path request = dir / (name + ".csr"), extensions = dir / (name + ".ext");
        std::ofstream(extensions) << "[service]\nsubjectAltName = " << names << "\nbasicConstraints = CA:FALSE\n";
        return Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + Quoted(identity.key) +
                   " -out " + Quoted(request)) &&
               Run("openssl ca -batch -notext -config " + Quoted(dir / (ca + ".cnf")) + " -cert " +
                   Quoted(dir / (ca + ".pem")) + " -keyfile " + Quoted(dir / (ca + ".key")) + " -in " +
                   Quoted(request) + " -out " + Quoted(identity.certificate) + " " + dates + " -extfile " +
                   Quoted(extensions) + " -extensions service");
    }
};

// stunnel on a free loopback port in front of a plain peer, gone with the
// object.
class Stunnel {
public:
    Stunnel(const fs::path& dir, const Identity& identity, int plainPort) : dir_(dir) {
        port_ = UnusedPort();
        std::ofstream(dir_ / "stunnel.conf")
            << "foreground = no\npid = " << (dir_ / "stunnel.pid").string() << "\n[service]\naccept = 127.0.0.1:"
            << port_ << "\nconnect = 127.0.0.1:" << plainPort << "\ncert = " << identity.certificate.string()
            << "\nkey = " << identity.key.string() << "\n";
        started_ = Run("stunnel " + Quoted(dir_ / "stunnel.conf"));
        // Listening once the pid file is written, well within a few seconds.
        for (int i = 0; started_ && i < 100 && !fs::exists(dir_ / "stunnel.pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Stunnel() {
        if (started_) Run("kill $(cat " + Quoted(dir_ / "stunnel.pid") + ")");
    }
    bool started() const { return started_ && fs::exists(dir_ / "stunnel.pid"); }
    int port() const { return port_; }

private:
    fs::path dir_;
    int port_ = 0;
    bool started_ = false;
};

std::string PortOf(const std::string& endpoint) {
    const std::size_t colon = endpoint.rfind(':');
    return endpoint.substr(colon + 1, endpoint.find('/', colon) - colon - 1);
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
}

class TlsReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificates.made) << "openssl could not make the test's certificates";
        ws.InstallDrivers({1});
        ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
        ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, "110000|ATR1|03|CIC1|IND|INI|OUTD|O&I|SBZ9|");
        ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|");
        fs::copy_file(certificates.ca, ws.dir() / "ca.pem");
        fs::copy_file(certificates.otherCa, ws.dir() / "other-ca.pem");
    }

    void Configure(const std::string& port, const std::string& tls, const std::string& caFile = "ca.pem",
                   const std::string& host = "127.0.0.1") {
        ws.WriteConfigText("[Server]\r\nHSM=1\r\nHostName=" + host + "\r\nPort=" + port + "\r\nTLS=" + tls +
                           "\r\nTLSCAFile=" + caFile + "\r\n[device]\r\nsearch=1\r\n");
    }

    void StartService(const Identity* identity, int requests = 1, int idleExitSeconds = kShortIdleExitSeconds) {
        std::vector<std::string> arguments;
        if (identity)
            arguments = {"--tls-cert", identity->certificate.string(), "--tls-key", identity->key.string()};
        service = std::make_unique<SimulatedHsmService>(ws.dir(), "reply " + kReply + "\n", requests,
                                                        idleExitSeconds, arguments);
    }

    struct TimedRead {
        CardRead read;
        Clock::duration took;
        std::string faultReports;
    };
    TimedRead ReadCard() {
        testing::internal::CaptureStderr();
        const auto start = Clock::now();
        CardRead read = ws.ReadCard();
        const auto took = Clock::now() - start;
        return {read, took, testing::internal::GetCapturedStderr()};
    }

    // The document of a read whose service call failed: the message and the
    // first step's fields.
    static std::string FailedCallDocument(const std::string& callMessage, int code) {
        return "{\"ALGMark\":\"03\",\"ATR\":\"ATR1\",\"CanOpen\":true,\"CardIDCode\":\"CIC1\",\"InDivisor\":\"IND\","
               "\"InIdentifyInfo\":\"INI\",\"Message\":\"" +
               Gbk(L"加密机读卡流程请求加密机服务失败，") + callMessage +
               "\",\"OutDivisor\":\"OUTD\",\"OutIdentifyInfo\":\"O&I\",\"QHDM\":\"110000\",\"SBZDH\":\"SBZ9\","
               "\"Success\":false,\"errcode\":" +
               std::to_string(code) + "}\n";
    }
    static std::string TlsFailure(platform::TlsCheck check) {
        return Gbk(L"调用加密机服务失败，请检查本地网络，错误码：") + "30: " + hsm::TlsFailureText(check);
    }

    const Certificates& certificates = Certificates::Get();
    Workstation ws;  // declared before the peers: they go first
    std::unique_ptr<SimulatedHsmService> service;
};

TEST_F(TlsReadTest, ReadsTheSameDocumentAndRequestAsOverPlainHttp) {
    StartService(nullptr);
    const std::string plainPort = service->port();
    Configure(plainPort, "0");
    TimedRead plain = ReadCard();
    const std::vector<std::string> plainRequests = service->Requests();
    service.reset();
    fs::remove(ws.dir() / "hsm-requests.log");

    StartService(&certificates.service);
    Configure(service->port(), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, 0) << tls.faultReports;
    EXPECT_EQ(plain.read.code, 0);
    EXPECT_EQ(tls.read.document, plain.read.document);
    EXPECT_EQ(service->Requests(), plainRequests);
    // The console's endpoint line shows the scheme; every other line is the
    // plain read's, but for the port.
    std::string expectedConsole = plain.read.console;
    Replace(expectedConsole, "\n" + plainPort + "\n", "\n" + service->port() + "\n");
    Replace(expectedConsole, "http://127.0.0.1:" + plainPort + "/", "https://127.0.0.1:" + service->port() + "/");
    EXPECT_EQ(tls.read.console, expectedConsole);
}

TEST_F(TlsReadTest, AHostNameMatchesTheCertificatesDnsName) {
    StartService(&certificates.service);
    Configure(service->port(), "1", "ca.pem", "localhost");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, 0) << tls.faultReports;
}

// The request's bytes as the peer receives them, through stunnel: the same
// as over plain HTTP but for the port in the Host header.
TEST_F(TlsReadTest, ThePeerReceivesTheRequestBytesOfThePlainExchange) {
    LoopbackServer peer({Answer(ReplyWith(kReply))});
    const std::string plainPort = PortOf(peer.Endpoint());
    Configure(plainPort, "0");
    EXPECT_EQ(ReadCard().read.code, 0);
    Stunnel tunnel(ws.dir(), certificates.service, std::stoi(plainPort));
    ASSERT_TRUE(tunnel.started()) << "stunnel did not start";
    Configure(std::to_string(tunnel.port()), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, 0) << tls.faultReports;
    const std::vector<std::string> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string expected = requests[0];
    const std::string plainHost = "Host: 127.0.0.1:" + plainPort + "\r\n";
    ASSERT_NE(expected.find(plainHost), std::string::npos) << expected;
    expected.replace(expected.find(plainHost), plainHost.size(),
                     "Host: 127.0.0.1:" + std::to_string(tunnel.port()) + "\r\n");
    EXPECT_EQ(requests[1], expected);
}

struct RefusalCase {
    const char* name;
    const Identity Certificates::*identity;
    std::string caFile;
    platform::TlsCheck check;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TlsRefusalTest : public TlsReadTest, public ::testing::WithParamInterface<RefusalCase> {};

// Refused after the handshake, before any request: the service sees none.
TEST_P(TlsRefusalTest, EndsAsAFailedServiceCallNamingTheCheck) {
    const RefusalCase& c = GetParam();
    StartService(&(certificates.*c.identity));
    Configure(service->port(), "1", c.caFile);
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, kTlsFailureCode);
    EXPECT_EQ(tls.read.document, FailedCallDocument(TlsFailure(c.check), kTlsFailureCode));
    EXPECT_LT(tls.took, kRefusalBound);
    EXPECT_NE(tls.faultReports.find(hsm::TlsFailureText(c.check)), std::string::npos) << tls.faultReports;
    EXPECT_TRUE(service->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, TlsRefusalTest,
    ::testing::Values(RefusalCase{"AnotherCa", &Certificates::fromOtherCa, "ca.pem", platform::TlsCheck::Chain},
                      RefusalCase{"TrustingOnlyAnotherCa", &Certificates::service, "other-ca.pem",
                                  platform::TlsCheck::Chain},
                      RefusalCase{"AnotherHostName", &Certificates::otherHost, "ca.pem", platform::TlsCheck::HostName},
                      RefusalCase{"Expired", &Certificates::expired, "ca.pem", platform::TlsCheck::Validity},
                      RefusalCase{"MissingCaFile", &Certificates::service, "none.pem", platform::TlsCheck::CaFile}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(TlsReadTest, APlainHttpServiceWithTlsOnIsRefusedWithinTheBound) {
    StartService(nullptr, 1);
    Configure(service->port(), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, kTlsFailureCode) << tls.faultReports;
    EXPECT_LT(tls.took, kRefusalBound);
    EXPECT_TRUE(service->Requests().empty());
}

// As today with any peer that does not speak HTTP: the connection ends
// without a reply.
TEST_F(TlsReadTest, ATlsServiceWithTlsOffGivesNoReply) {
    StartService(&certificates.service);
    Configure(service->port(), "0");
    TimedRead plain = ReadCard();
    EXPECT_EQ(plain.read.code, -1 - 40000) << plain.faultReports;
    EXPECT_LT(plain.took, kRefusalBound);
    EXPECT_TRUE(service->Requests().empty());
}

Handler SendAtOnce(std::string bytes) {
    return [bytes](Connection& connection) {
        connection.Send(bytes);
        connection.WaitForPeerToClose();
    };
}

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(33);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

struct HostilePeerCase {
    const char* name;
    Handler handler;
    platform::TlsCheck check;
};

void PrintTo(const HostilePeerCase& c, std::ostream* os) { *os << c.name; }

class TlsHostilePeerTest : public TlsReadTest, public ::testing::WithParamInterface<HostilePeerCase> {};

TEST_P(TlsHostilePeerTest, EndsAsAFailedServiceCallWithinTheBound) {
    const HostilePeerCase& c = GetParam();
    LoopbackServer peer({c.handler});
    Configure(PortOf(peer.Endpoint()), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.document, FailedCallDocument(TlsFailure(c.check), kTlsFailureCode));
    EXPECT_LT(tls.took, kRefusalBound);
    EXPECT_EQ(peer.Connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsHostilePeerTest,
    ::testing::Values(
        // Accepts and never answers the client's hello.
        HostilePeerCase{"StalledHandshake", [](Connection& c) { c.WaitForPeerToClose(); }, platform::TlsCheck::TimedOut},
        HostilePeerCase{"RandomBytes", SendAtOnce(RandomBytes(4096)), platform::TlsCheck::Handshake},
        HostilePeerCase{"PlainHttpReply", SendAtOnce(HttpResponse("400 Bad Request", "no")),
                        platform::TlsCheck::Handshake},
        HostilePeerCase{"ClosesAtOnce", CloseAtOnce(), platform::TlsCheck::Handshake}),
    [](const ::testing::TestParamInfo<HostilePeerCase>& info) { return std::string(info.param.name); });

struct SettingCase {
    const char* name;
    std::string tls;
    std::string caFile;
    const char* refusal;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class TlsSettingTest : public TlsReadTest, public ::testing::WithParamInterface<SettingCase> {};

// Settings the call cannot follow reach no one.
TEST_P(TlsSettingTest, IsRefusedBeforeAnyConnection) {
    const SettingCase& c = GetParam();
    LoopbackServer peer({CloseAtOnce()});
    Configure(PortOf(peer.Endpoint()), c.tls, c.caFile);
    TimedRead read = ReadCard();
    EXPECT_EQ(read.read.document,
              FailedCallDocument(Gbk(L"调用加密机服务失败，请检查本地网络，错误码：") + "30: " + c.refusal,
                                 kTlsFailureCode));
    EXPECT_EQ(peer.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TlsSettingTest,
    ::testing::Values(SettingCase{"TlsNeitherZeroNorOne", "yes", "ca.pem", flow::kTlsSettingRefused},
                      SettingCase{"AbsoluteCaFile", "1", "/etc/ssl/certs/ca-certificates.crt", flow::kTlsCaFileRefused},
                      SettingCase{"CaFileClimbingOut", "1", "../ca.pem", flow::kTlsCaFileRefused},
                      SettingCase{"CaFileClimbingOutInside", "1", "certs/../../ca.pem", flow::kTlsCaFileRefused}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvar::test
