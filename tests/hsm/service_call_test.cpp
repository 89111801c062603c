// CallHsmService against peers on 127.0.0.1: the reply, the second attempt,
// the failure codes and messages, the bounds on a silent service, and what
// the call leaves alone in the host's process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hsm/fault_class.h"
#include "hsm/hsm_service_call.h"
#include "loopback_server.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using hsm::CallHsmService;
using hsm::HsmServiceOutcome;

// Timeouts that keep a silent peer's test short: two stalled attempts take
// about two seconds.
const hsm::HsmCallTimeouts kShortTimeouts{2, 1, 1};

const hsm::HsmRequestValues kValues{"110000", "ATR", "01", "CIC", "IN", "II", "OUT", "OI"};

std::string Gbk(std::wstring_view text) { return platform::WideToAnsi(text); }

std::string FailureMessage(int code) {
    return std::string(hsm::kServiceCallFailedPrefix) + std::to_string(code);
}

// What one call showed: its outcome and the fault reports on standard error.
struct Observed {
    HsmServiceOutcome outcome;
    int faultReports;
};

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

Observed Call(const std::string& endpoint, const hsm::HsmCallTimeouts& timeouts = {}) {
    testing::internal::CaptureStderr();
    HsmServiceOutcome outcome = CallHsmService(kValues, endpoint, timeouts);
    std::string errors = testing::internal::GetCapturedStderr();
    return {outcome, Count(errors, "\nDetail: ")};
}

TEST(CallHsmService, HandsBackTheReplyTextInGbk) {
    const char* locale = std::setlocale(LC_ALL, nullptr);
    std::string localeBefore = locale ? locale : "";
    // "<RETCODE>1</RETCODE>" and a Chinese RETTEXT (成功) in UTF-8 on the wire.
    LoopbackServer server({Answer(ReplyWith("<RETCODE>1</RETCODE><RETTEXT>\xE6\x88\x90\xE5\x8A\x9F</RETTEXT>"))});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    EXPECT_EQ(call.outcome.message, "<RETCODE>1</RETCODE><RETTEXT>" + Gbk(L"成功") + "</RETTEXT>");
    EXPECT_EQ(call.faultReports, 0);
    EXPECT_EQ(server.Connections(), 1);
    // The request text went out as in0, with the values in their elements.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(server.Requests()[0].find("&lt;AAB301&gt;110000&lt;/AAB301&gt;&lt;AAZ507&gt;ATR"), std::string::npos);
    locale = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(locale ? locale : "", localeBefore);
}

TEST(CallHsmService, SecondAttemptFollowsAFailedFirstAtOnce) {
    LoopbackServer server({CloseAtOnce(), Answer(ReplyWith("<RETCODE>1</RETCODE>"))});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    EXPECT_EQ(call.outcome.message, "<RETCODE>1</RETCODE>");
    EXPECT_EQ(call.faultReports, 1);
    EXPECT_EQ(server.Connections(), 2);
}

TEST(CallHsmService, BothAttemptsFailingEndWithTheSecondOnesCode) {
    LoopbackServer server({Answer(HttpResponse("404 Not Found", "gone")),
                           Answer(SoapFault("SOAP-ENV:Server", "database down"))});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 2);
    EXPECT_EQ(call.outcome.message, FailureMessage(2));
    EXPECT_EQ(call.faultReports, 2);
    EXPECT_EQ(server.Connections(), 2);
}

// However long the service's words, each attempt's report reaches standard
// error whole: a diagnostic cut short, or dropped, hides what the service said.
TEST(CallHsmService, ReportsALongFaultWhole) {
    const std::string words(5000, 'w');
    LoopbackServer server({Answer(SoapFault("SOAP-ENV:Server", words))});
    testing::internal::CaptureStderr();
    HsmServiceOutcome outcome = CallHsmService(kValues, server.Endpoint(), {});
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.result, 2);
    EXPECT_EQ(Count(errors, "\n\"" + words + "\"\nDetail: [no detail]\n"), 2) << errors.size();
}

struct FailureCase {
    const char* name;
    Handler peer;  // answers both attempts
    int code;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CallFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CallFailureTest, GivesTheSoapCodeAndTheFailureMessage) {
    LoopbackServer server({GetParam().peer});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, GetParam().code);
    EXPECT_EQ(call.outcome.message, FailureMessage(GetParam().code));
    EXPECT_EQ(call.faultReports, 2);
    EXPECT_EQ(server.Connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, CallFailureTest,
    ::testing::Values(
        FailureCase{"ClosedWithoutReply", CloseAtOnce(), -1},
        FailureCase{"HttpNotFound", Answer(HttpResponse("404 Not Found", "<html>no</html>")), 404},
        // A status that shares its number with a Fault class is still a status.
        FailureCase{"HttpStatusOfAFaultClassNumber",
                    Answer("HTTP/1.1 2 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 2},
        // The 2xx range at both its ends, and the statuses just outside it.
        FailureCase{"BodylessStatus199",
                    Answer("HTTP/1.1 199 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 199},
        FailureCase{"BodylessStatus200",
                    Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 3},
        FailureCase{"BodylessStatus299",
                    Answer("HTTP/1.1 299 Odd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 3},
        FailureCase{"BodylessStatus300",
                    Answer("HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                    300},
        FailureCase{"ClientFault", Answer(SoapFault("SOAP-ENV:Client", "bad request")), 1},
        FailureCase{"ServerFault", Answer(SoapFault("SOAP-ENV:Server", "internal")), 2},
        FailureCase{"MustUnderstandFault", Answer(SoapFault("SOAP-ENV:MustUnderstand", "header")), 8},
        FailureCase{"VersionMismatchFault", Answer(SoapFault("SOAP-ENV:VersionMismatch", "1.1")), 39},
        FailureCase{"FaultOfTheServicesOwn", Answer(SoapFault("ns1:Busy", "later")), 12},
        // Neither the response nor a Fault, with a 2xx status: a tag mismatch.
        FailureCase{"NotTheResponseElement",
                    Answer(HttpResponse("200 OK", Envelope("<ns1:callBusinessInfoResponse><ns1:out>x</ns1:out>"
                                                           "</ns1:callBusinessInfoResponse>"))),
                    3}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Faults as other SOAP stacks write them: their own prefix for the envelope
// namespace, refined codes, SOAP 1.2's Code and Value. The class comes from
// the namespace and the code's first part, never from the prefix.
std::string Fault11(const std::string& prefix, const std::string& code, const std::string& codeAttributes = {}) {
    return HttpResponse("500 Internal Server Error",
                        EnvelopeAs(prefix, std::string(hsm::kSoap11EnvelopeNamespace),
                                   "<" + prefix + ":Fault><faultcode" + codeAttributes + ">" + code +
                                       "</faultcode><faultstring>failed</faultstring></" + prefix + ":Fault>"));
}

std::string Fault12(const std::string& value, const std::string& subcode = {}) {
    std::string sub = subcode.empty() ? "" : "<env:Subcode><env:Value>" + subcode + "</env:Value></env:Subcode>";
    return HttpResponse("500 Internal Server Error",
                        EnvelopeAs("env", std::string(hsm::kSoap12EnvelopeNamespace),
                                   "<env:Fault><env:Code><env:Value>" + value + "</env:Value>" + sub +
                                       "</env:Code><env:Reason><env:Text xml:lang=\"en\">failed</env:Text>"
                                       "</env:Reason></env:Fault>"));
}

// Axis 1.4's answer to a method that throws: its prefix, a refined code and
// the exception in the detail.
const char kAxisUserException[] =
    "<soapenv:Fault><faultcode>soapenv:Server.userException</faultcode>"
    "<faultstring>java.sql.SQLException: no connection</faultstring><detail>"
    "<ns1:SQLException xmlns:ns2=\"" TOLVAR_HSM_SQL_NAMESPACE "\"><ns2:SQLState>08001</ns2:SQLState>"
    "</ns1:SQLException><ns3:hostname xmlns:ns3=\"http://xml.apache.org/axis/\">db1</ns3:hostname>"
    "</detail></soapenv:Fault>";

INSTANTIATE_TEST_SUITE_P(
    FaultStyles, CallFailureTest,
    ::testing::Values(
        FailureCase{"AxisServerUserException",
                    Answer(HttpResponse("500 Internal Server Error",
                                        EnvelopeAs("soapenv", std::string(hsm::kSoap11EnvelopeNamespace),
                                                   kAxisUserException))),
                    2},
        FailureCase{"SoapPrefixServer", Answer(Fault11("soap", "soap:Server")), 2},
        FailureCase{"SoapPrefixClient", Answer(Fault11("soap", "soap:Client")), 1},
        FailureCase{"SPrefixRefinedClient", Answer(Fault11("S", "S:Client.Authentication")), 1},
        FailureCase{"SPrefixMustUnderstand", Answer(Fault11("S", "S:MustUnderstand")), 8},
        FailureCase{"CodeInADefaultNamespace",
                    Answer(Fault11("soap", "Server", " xmlns=\"" + std::string(hsm::kSoap11EnvelopeNamespace) + "\"")),
                    2},
        // The right name in another namespace, and the run time's usual
        // prefix bound to another namespace where the code is read.
        FailureCase{"ServerInAForeignNamespace", Answer(Fault11("soap", "x:Server", " xmlns:x=\"urn:other\"")), 12},
        // No code to class it by: the fault report's stand-in code must not decide.
        FailureCase{"FaultWithoutACode",
                    Answer(HttpResponse("500 Internal Server Error",
                                        EnvelopeAs("soap", std::string(hsm::kSoap11EnvelopeNamespace),
                                                   "<soap:Fault><faultstring>failed</faultstring></soap:Fault>"))),
                    12},
        FailureCase{"SoapEnvPrefixRebound",
                    Answer(Fault11("soap", "SOAP-ENV:Server", " xmlns:SOAP-ENV=\"urn:other\"")), 12},
        FailureCase{"Soap12Receiver", Answer(Fault12("env:Receiver", "app:DatabaseDown")), 2},
        FailureCase{"Soap12Sender", Answer(Fault12("env:Sender")), 1},
        FailureCase{"Soap12VersionMismatch", Answer(Fault12("env:VersionMismatch")), 39}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The service's words reach standard error in the run time's report, which a
// technician reads beside the console lines: their control bytes show as
// "\xHH" there too, and each report keeps its three lines. A Fault's code
// (a DEL is part of a name, as in SOAP 1.2's subcode) and reason, as
// character references, then an HTTP error's body, the report's detail, as
// raw bytes.
TEST(CallHsmService, FaultReportsShowTheServicesControlBytesEscaped) {
    const std::string shown = "\\x1B[2J\\x0DTolvar_ReadCard: 0\\x0A\\x07";
    LoopbackServer server({Answer(SoapFault("SOAP-ENV:Server.&#127;", "&#27;[2J&#13;Tolvar_ReadCard: 0&#10;&#7;")),
                           Answer(HttpResponse("503 Service Unavailable", "\x1B[2J\rTolvar_ReadCard: 0\n\a"))});
    testing::internal::CaptureStderr();
    HsmServiceOutcome outcome = CallHsmService(kValues, server.Endpoint(), {});
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.result, 503);
    EXPECT_EQ(errors, "SOAP 1.1 fault SOAP-ENV:Server.\\x7F [no subcode]\n\"" + shown +
                          "\"\nDetail: [no detail]\n"
                          "Error 503 fault detected [no subcode]\n\"HTTP Error\"\nDetail: " + shown + "\n");
    for (char control : {'\x1B', '\r', '\a', '\x7F'}) EXPECT_EQ(errors.find(control), std::string::npos);

    // SOAP 1.2's subcode, a name as well.
    LoopbackServer soap12({Answer(Fault12("env:Receiver", "ns1:Down&#127;"))});
    testing::internal::CaptureStderr();
    outcome = CallHsmService(kValues, soap12.Endpoint(), {});
    errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.result, 2);
    EXPECT_EQ(Count(errors, "SOAP 1.2 fault SOAP-ENV:Receiver [ns1:Down\\x7F]\n\"failed\"\nDetail: [no detail]\n"), 2)
        << errors;
}

// A Fault's words in Chinese (UTF-8 on the wire) reach the report as the
// run time keeps fault texts, UTF-8, whole; the message is the failure
// message in GBK.
TEST(CallHsmService, AFaultInChineseReachesTheReportWhole) {
    const std::string words = "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93\xE6\x96\xAD\xE5\xBC\x80";  // 数据库断开
    LoopbackServer server({Answer(SoapFault("SOAP-ENV:Server", words))});
    testing::internal::CaptureStderr();
    HsmServiceOutcome outcome = CallHsmService(kValues, server.Endpoint(), {});
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.result, 2);
    EXPECT_EQ(outcome.message, FailureMessage(2));
    EXPECT_EQ(Count(errors, "SOAP 1.1 fault SOAP-ENV:Server [no subcode]\n\"" + words + "\"\nDetail: [no detail]\n"), 2)
        << errors;
}

// The run time percent-decodes the parameters of a Content-Type; an escape
// that is no hexadecimal pair must not stop a sanitized build there.
TEST(CallHsmService, AMalformedEscapeInTheContentTypeStillReads) {
    std::string body = Envelope("<ns1:callBusiness_fzywResponse><ns1:out>x</ns1:out></ns1:callBusiness_fzywResponse>");
    LoopbackServer server({Answer("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8; %!!=1\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    EXPECT_EQ(call.outcome.message, "x");
}

TEST(CallHsmService, RefusedConnectionGives28) {
    std::string endpoint =
        "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/WebServiceTz/services/callBusiness";
    Observed call = Call(endpoint);
    EXPECT_EQ(call.outcome.result, 28);
    EXPECT_EQ(call.outcome.message, FailureMessage(28));
    EXPECT_EQ(call.faultReports, 2);
}

// A port that is not all digits within 1 to 65535 fails before any
// connection, as a service that cannot be reached: the run time would read
// its leading digits and cut them to 16 bits, and each of these would reach
// the listening port.
struct PortCase {
    const char* name;
    std::string (*port)(int listening);
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

// The service's endpoint with its port written as the case writes the one
// it listens on.
std::string EndpointWithPort(const std::string& endpoint, const PortCase& c) {
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    const int listening = std::stoi(endpoint.substr(portAt));
    return endpoint.substr(0, portAt) + c.port(listening) + endpoint.substr(endpoint.find('/', portAt));
}

class PortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortTest, FailsAsUnreachableWithoutAConnection) {
    LoopbackServer server({Answer(ReplyWith("reached"))});
    Observed call = Call(EndpointWithPort(server.Endpoint(), GetParam()));
    EXPECT_EQ(call.outcome.result, 28);
    EXPECT_EQ(call.outcome.message, FailureMessage(28));
    EXPECT_EQ(call.faultReports, 2);
    EXPECT_EQ(server.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortTest,
    ::testing::Values(PortCase{"Past65535", [](int p) { return std::to_string(p + 65536); }},
                      PortCase{"Negative", [](int p) { return std::to_string(p - 65536); }},
                      PortCase{"DigitsThenLetters", [](int p) { return std::to_string(p) + "abc"; }},
                      PortCase{"Signed", [](int p) { return "+" + std::to_string(p); }},
                      PortCase{"LeadingBlank", [](int p) { return " " + std::to_string(p); }},
                      PortCase{"Zero", [](int) { return std::string("0"); }},
                      PortCase{"Past65535AfterZeros", [](int p) { return "000" + std::to_string(p + 65536); }}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

// Port 1 is a port: where nothing listens on it, the call is refused there,
// never turned away as no port.
TEST(CallHsmService, AClosedPort1IsARefusedConnection) {
    testing::internal::CaptureStderr();
    HsmServiceOutcome outcome = CallHsmService(kValues, "http://127.0.0.1:1/WebServiceTz/services/callBusiness", {});
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.result, 28);
    EXPECT_EQ(Count(errors, std::strerror(ECONNREFUSED)), 2) << errors;
    EXPECT_EQ(errors.find("not a port number"), std::string::npos) << errors;
}

// All digits within 1 to 65535 is a port however many zeros lead: the call
// reaches the port they name.
class PlainPortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(PlainPortTest, ReachesThePortItNames) {
    LoopbackServer server({Answer(ReplyWith("reached"))});
    Observed call = Call(EndpointWithPort(server.Endpoint(), GetParam()));
    EXPECT_EQ(call.outcome.result, 0);
    EXPECT_EQ(call.outcome.message, "reached");
    EXPECT_EQ(server.Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PlainPortTest,
    ::testing::Values(PortCase{"Plain", [](int p) { return std::to_string(p); }},
                      PortCase{"LeadingZero", [](int p) { return "0" + std::to_string(p); }},
                      PortCase{"LeadingZeros", [](int p) { return "000" + std::to_string(p); }}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST(CallHsmService, ServiceThatNeverAnswersCannotHoldTheCaller) {
    LoopbackServer server({NeverAnswer()});
    auto start = std::chrono::steady_clock::now();
    Observed call = Call(server.Endpoint(), kShortTimeouts);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(call.outcome.result, -1);
    EXPECT_EQ(call.outcome.message, FailureMessage(-1));
    EXPECT_EQ(call.faultReports, 2);
    // Two attempts of a one-second receive bound; generous room above that.
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

TEST(CallHsmService, CharactersGbkCannotHoldArriveAsQuestionMarks) {
    // Thai ko kai (U+0E01) and an emoji (U+1F600) have no GBK form; 中 has.
    LoopbackServer server({Answer(ReplyWith("a\xE0\xB8\x81" "b\xF0\x9F\x98\x80" "c\xE4\xB8\xAD"))});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    EXPECT_EQ(call.outcome.message, "a?b?c" + Gbk(L"中"));
}

TEST(CallHsmService, LongReplyIsCutToTheMessageBufferOnACharacterBoundary) {
    // "AB" and 600 two-byte characters: 1,202 bytes in GBK; 1,023 would split one.
    std::string utf8 = "AB";
    for (int i = 0; i < 600; ++i) utf8 += "\xE4\xB8\xAD";  // 中
    LoopbackServer server({Answer(ReplyWith(utf8))});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    std::string expected = "AB";
    for (int i = 0; i < 510; ++i) expected += Gbk(L"中");
    EXPECT_EQ(call.outcome.message, expected);
    EXPECT_LT(call.outcome.message.size(), hsm::kMessageBufferSize);
}

// "A" and 600 two-byte characters: 1,201 bytes in GBK, and the cut at 1,023
// falls between two characters.
TEST(CallHsmService, LongReplyCutBetweenCharactersKeepsTheWholeBuffer) {
    std::string utf8 = "A";
    for (int i = 0; i < 600; ++i) utf8 += "\xE4\xB8\xAD";  // 中
    LoopbackServer server({Answer(ReplyWith(utf8))});
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    std::string expected = "A";
    for (int i = 0; i < 511; ++i) expected += Gbk(L"中");
    EXPECT_EQ(call.outcome.message, expected);
    EXPECT_EQ(call.outcome.message.size(), 1023u);
}

// A host that closed its standard input: the call's socket may be
// descriptor 0, and is a connection like any other.
TEST(CallHsmService, AHostWithoutStandardInputReachesTheService) {
    std::atomic<int> servicePort{0};
    std::atomic<bool> onDescriptor0{false};
    LoopbackServer server({[&](Connection& connection) {
        connection.ReadRequest();
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        onDescriptor0 = getpeername(0, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                        peer.sin_family == AF_INET && ntohs(peer.sin_port) == servicePort;
        connection.Send(ReplyWith("reached"));
    }});
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    servicePort = std::stoi(server.Endpoint().substr(portAt));
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    testing::internal::CaptureStderr();  // its file first: descriptor 0 stays free for the call
    close(0);
    HsmServiceOutcome outcome = CallHsmService(kValues, server.Endpoint(), {});
    dup2(savedInput, 0);
    close(savedInput);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(onDescriptor0) << "the call's socket was not descriptor 0: the case was not made";
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.message, "reached");
    EXPECT_EQ(errors, "");
}

// A program the host starts while the call waits (fork and exec on another
// thread) must not inherit the connection and keep it open after the call.
TEST(CallHsmService, TheConnectionIsCloseOnExecWhileTheCallWaits) {
    std::atomic<int> servicePort{0};
    std::atomic<int> connections{0};
    std::atomic<int> closeOnExec{0};
    LoopbackServer server({[&](Connection& connection) {
        connection.ReadRequest();
        // The call's own socket is the one whose peer is the service's port.
        for (int fd = 0; fd < 1024; ++fd) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
                ntohs(peer.sin_port) != servicePort)
                continue;
            ++connections;
            if (fcntl(fd, F_GETFD) & FD_CLOEXEC) ++closeOnExec;
        }
        connection.Send(ReplyWith("x"));
    }});
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    servicePort = std::stoi(server.Endpoint().substr(portAt));
    Observed call = Call(server.Endpoint());
    EXPECT_EQ(call.outcome.result, 0);
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(closeOnExec, 1);
}

#ifdef SIGPIPE
TEST(CallHsmService, PeerResettingMidRequestNeitherKillsTheHostNorTouchesItsSignals) {
    // A large request is still being written when the peer closes with it
    // unread, which resets the connection: without MSG_NOSIGNAL the next
    // write raises SIGPIPE, whose default action ends this test program.
    hsm::HsmRequestValues big = kValues;
    big.inIdentifyInfo.assign(512 * 1024, 'A');
    LoopbackServer server({CloseAtOnce()});
    for (int i = 0; i < 5; ++i) {
        testing::internal::CaptureStderr();
        HsmServiceOutcome outcome = CallHsmService(big, server.Endpoint(), kShortTimeouts);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(outcome.result, 0);
    }
    EXPECT_EQ(server.Connections(), 10);
    auto disposition = std::signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(disposition, SIG_DFL);
}
#endif

}  // namespace
}  // namespace tolvar::test

namespace tolvar::test {
namespace {

// With no host in the endpoint (HostName empty) the run time's stand-in for
// a connection is the process's standard input and output: the call must
// fail without writing the request, card values and all, to the host's
// console or taking the host's input.
TEST(CallHsmService, AnEndpointWithoutAHostLeavesTheConsoleAlone) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const std::string hostInput = "the host's own input\n";
    ASSERT_EQ(write(input[1], hostInput.data(), hostInput.size()), static_cast<ssize_t>(hostInput.size()));
    close(input[1]);
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(input[0], 0), 0);
    testing::internal::CaptureStdout();
    Observed call = Call("http://:9006/WebServiceTz/services/callBusiness", kShortTimeouts);
    const std::string written = testing::internal::GetCapturedStdout();
    dup2(savedInput, 0);
    close(savedInput);
    char left[64] = {};
    const ssize_t n = read(input[0], left, sizeof left);
    close(input[0]);
    EXPECT_EQ(written, "");
    EXPECT_EQ(std::string(left, n > 0 ? static_cast<std::size_t>(n) : 0), hostInput);
    EXPECT_EQ(call.outcome.result, -1);  // as a connection that closed
    EXPECT_EQ(call.outcome.message, FailureMessage(-1));
    EXPECT_EQ(call.faultReports, 2);
}

}  // namespace
}  // namespace tolvar::test
