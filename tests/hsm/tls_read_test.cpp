// The HSM-assisted read over TLS end to end, as a host sees it: the real
// library, the simulated drivers, and peers whose certificates come from a
// throw-away CA the test makes with the openssl command line: tolvar-hsm-sim
// serving HTTPS, stunnel in front of a recording peer, and peers that stall,
// babble or speak plain HTTP. Loopback only.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "tls_peers.h"
#include "workstation.h"

#if defined(__SANITIZE_ADDRESS__)
// A thread cancelled in a wait unwinds frames whose stack the sanitizer has
// not unpoisoned, and its own bookkeeping then takes them for an overflow
// (google/sanitizers#1399); with frames on its fake stacks it does not, as in
// the host threads' tests.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_stack_use_after_return=1";
}
#endif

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
        ASSERT_EQ(std::system(("mkfifo '" + (ws.dir() / "fifo.pem").string() + "'").c_str()), 0);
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
                      RefusalCase{"ForClientsOnly", &Certificates::clientOnly, "ca.pem", platform::TlsCheck::Chain},
                      RefusalCase{"MissingCaFile", &Certificates::service, "none.pem", platform::TlsCheck::CaFile},
                      RefusalCase{"CaFileIsAFifo", &Certificates::service, "fifo.pem", platform::TlsCheck::CaFile}),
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

namespace tolvar::test {
namespace {

std::string ReplyBody(const std::string& text) {
    return Envelope("<ns1:callBusiness_fzywResponse><ns1:out>" + XmlEscape(text) + "</ns1:out></ns1:callBusiness_fzywResponse>");
}

// Another TLS stack (Node's, OpenSSL underneath) as the service's front.
TEST_F(TlsReadTest, ReadsThroughANodeHttpsPeer) {
    std::ofstream(ws.dir() / "reply.xml", std::ios::binary) << ReplyBody(kReply);
    NodeTlsPeer peer(certificates.service, "reply", 1, ws.dir() / "reply.xml");
    ASSERT_FALSE(peer.port().empty());
    Configure(peer.port(), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, 0) << tls.faultReports;
    EXPECT_NE(tls.read.document.find(Gbk(L"加密机读卡成功")), std::string::npos) << tls.read.document;
}

// A record cut short ends the reply like a connection closed without one.
TEST_F(TlsReadTest, APeerClosingInTheMiddleOfARecordGivesNoReply) {
    NodeTlsPeer peer(certificates.service, "cut", 2);
    ASSERT_FALSE(peer.port().empty());
    Configure(peer.port(), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, -1 - 40000) << tls.faultReports;
    EXPECT_LT(tls.took, kRefusalBound);
}

// The reply's cap holds over TLS as over plain HTTP: one of the hostile
// service's cases, behind stunnel.
TEST_F(TlsReadTest, AReplyPastTheCapEndsTheCallOverTls) {
    LoopbackServer flood({Answer(ReplyWith(std::string(1 << 20, 'A')))});
    Stunnel tunnel(ws.dir(), certificates.service, std::stoi(PortOf(flood.Endpoint())));
    ASSERT_TRUE(tunnel.started());
    Configure(std::to_string(tunnel.port()), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.code, -1 - 40000) << tls.faultReports;
    EXPECT_LT(tls.took, kRefusalBound);
}

// A service that speaks only TLS 1.1 is refused as such.
TEST_F(TlsReadTest, AServiceOlderThanTls12IsRefused) {
    LoopbackServer plain({Answer(ReplyWith(kReply))});
    Stunnel tunnel(ws.dir(), certificates.service, std::stoi(PortOf(plain.Endpoint())),
                   "sslVersionMin = TLSv1.1\nsslVersionMax = TLSv1.1\nciphers = DEFAULT:@SECLEVEL=0\n");
    ASSERT_TRUE(tunnel.started());
    Configure(std::to_string(tunnel.port()), "1");
    TimedRead tls = ReadCard();
    EXPECT_EQ(tls.read.document, FailedCallDocument(TlsFailure(platform::TlsCheck::Version), kTlsFailureCode))
        << tls.faultReports;
    EXPECT_EQ(plain.Connections(), 0);
}

}  // namespace
}  // namespace tolvar::test


namespace tolvar::test {
namespace {

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

bool WaitUntil(const std::function<bool()>& reached) {
    for (int i = 0; i < 150; ++i) {
        if (reached()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A host thread cancelled in a TLS wait ends cancelled, as in a plain one:
// the session, its connection and the call's lock are let go, and the next
// read works.
TEST_F(TlsReadTest, AHostsCancelInTheHandshakeOrTheReplyWaitLeavesNothingBehind) {
    LoopbackServer silent({NeverAnswer()});
    LoopbackServer mute({[](Connection& c) { c.WaitForPeerToClose(); }});
    Stunnel tunnel(ws.dir(), certificates.service, std::stoi(PortOf(silent.Endpoint())));
    ASSERT_TRUE(tunnel.started());
    struct Wait {
        const char* name;
        std::string port;
        std::function<bool()> reached;
    };
    const Wait waits[] = {
        {"handshake", PortOf(mute.Endpoint()), [&] { return mute.Connections() > 0; }},
        {"reply", std::to_string(tunnel.port()), [&] { return !silent.Requests().empty(); }},
    };
    for (const Wait& wait : waits) {
        SCOPED_TRACE(wait.name);
        const std::size_t descriptors = OpenDescriptors();
        Configure(wait.port, "1");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        pthread_t host{};
        ASSERT_EQ(pthread_create(
                      &host, nullptr,
                      [](void* workstation) -> void* {
                          std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
                          static_cast<Workstation*>(workstation)->ReadCardInto(buffer.data());
                          return nullptr;
                      },
                      &ws),
                  0);
        EXPECT_TRUE(WaitUntil(wait.reached));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait
        pthread_cancel(host);
        void* result = nullptr;
        pthread_join(host, &result);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, PTHREAD_CANCELED);
        // The peer's side closes once it sees the end: a moment later.
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptors; })) << OpenDescriptors();
    }
    StartService(&certificates.service);
    Configure(service->port(), "1");
    EXPECT_EQ(ReadCard().read.code, 0);
}

}  // namespace
}  // namespace tolvar::test


namespace tolvar::test {
namespace {

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 to the calling thread every millisecond, with a handler installed
// without SA_RESTART as timer-driven hosts do, until it goes out of scope.
class Interrupter {
public:
    Interrupter() : target_(pthread_self()) {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        g_signals = 0;
        ticker_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Interrupter() {
        stop_ = true;
        ticker_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread ticker_;
};

// Signals neither fail the TLS exchange nor shorten or stretch the
// handshake's bound: a read goes through, and a stalled handshake still
// waits out its two seconds for each attempt.
TEST_F(TlsReadTest, TheHostsSignalsNeitherFailTheExchangeNorMoveItsBounds) {
    StartService(&certificates.service);
    Configure(service->port(), "1");
    LoopbackServer mute({[](Connection& c) { c.WaitForPeerToClose(); }});
    TimedRead read, stalled;
    {
        Interrupter interrupter;
        read = ReadCard();
        Configure(PortOf(mute.Endpoint()), "1");
        stalled = ReadCard();
    }
    EXPECT_GT(g_signals.load(), 100);
    EXPECT_EQ(read.read.code, 0) << read.faultReports;
    EXPECT_EQ(stalled.read.code, kTlsFailureCode);
    EXPECT_NE(stalled.read.document.find(hsm::TlsFailureText(platform::TlsCheck::TimedOut)), std::string::npos);
    EXPECT_GE(stalled.took, std::chrono::milliseconds(3500));
    EXPECT_LT(stalled.took, kRefusalBound);
}

}  // namespace
}  // namespace tolvar::test


namespace tolvar::test {
namespace {

// A host that forks after a read over TLS: the child's reads over TLS work
// too (GnuTLS started in the parent, its random state renewed in the child).
TEST_F(TlsReadTest, AChildForkedAfterAReadOverTlsReadsOverTls) {
    StartService(&certificates.service, 3);
    Configure(service->port(), "1");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    const int parent = ws.ReadCardInto(buffer.data());
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a child that hangs ends
        int failed = 0;
        for (int read = 0; read < 2; ++read) failed += ws.ReadCardInto(buffer.data()) == 0 ? 0 : 1;
        _exit(failed);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(parent, 0) << buffer.data();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(service->Requests().size(), 3u);
}

}  // namespace
}  // namespace tolvar::test
