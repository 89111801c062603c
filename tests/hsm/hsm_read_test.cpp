// The HSM-assisted card read end to end, as a host sees it: the real
// library, the simulated reader drivers and tolvar-hsm-sim as the service.
// Every ending's document, code and console lines, what the service and the
// driver's second step receive, and the release of the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/reader_driver.h"
#include "drivers/record_decoding.h"
#include "hsm/hsm_service_call.h"
#include "expect.h"
#include "loopback_server.h"
#include "sim/byte_escapes.h"
#include "simulated_hsm_service.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

using Events = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;  // key -> JSON value text

constexpr int kNeedsHsm = -24;  // an iReadCardBas code that calls for the HSM-assisted read
const std::string kResult1 = "0123456789ABCDEF0123456789ABCDEF";
const std::string kResult2 = "FEDCBA9876543210FEDCBA9876543210";

// QHDM|ATR|ALGMark|CardIDCode|InDivisor|InIdentifyInfo|OutDivisor|OutIdentifyInfo|SBZDH
std::string Step1Record(const std::string& inDivisor = "IND", const std::string& outDivisor = "OUTD") {
    return "110000|ATR1|03|CIC1|" + inDivisor + "|INI|" + outDivisor + "|O&I|SBZ9|";
}

Fields Step1Fields(const std::string& inDivisor = "IND", const std::string& outDivisor = "OUTD") {
    return {{"ALGMark", "\"03\""},       {"ATR", "\"ATR1\""},
            {"CanOpen", "true"},         {"CardIDCode", "\"CIC1\""},
            {"InDivisor", "\"" + inDivisor + "\""}, {"InIdentifyInfo", "\"INI\""},
            {"OutDivisor", "\"" + outDivisor + "\""}, {"OutIdentifyInfo", "\"O&I\""},
            {"QHDM", "\"110000\""},      {"SBZDH", "\"SBZ9\""}};
}

// The request text the service must see for the record above: the values in
// their elements, "&" escaped.
std::string ExpectedRequest(const std::string& inDivisor = "IND", const std::string& outDivisor = "OUTD") {
    return "<![CDATA[<ROOT><AAB301>110000</AAB301><AAZ507>ATR1</AAZ507><AFLAG>03</AFLAG>"
           "<AAZ501>CIC1</AAZ501><SJS1>" + inDivisor + "</SJS1><SJS2>INI</SJS2><SJS3>" + outDivisor +
           "</SJS3><SJS4>O&amp;I</SJS4><MSGNO>9013</MSGNO></ROOT>]]>";
}

// The writer's text for plain ASCII values: members in byte order of keys.
std::string Document(Fields fields, const std::string& message, bool success, int code = 0) {
    fields["Message"] = "\"" + message + "\"";
    fields["Success"] = success ? "true" : "false";
    if (!success) fields["errcode"] = std::to_string(code);
    std::string text = "{";
    for (const auto& [key, value] : fields) text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + "}\n";
}

std::string Reply(const std::string& retcode, const std::string& retText) {
    return "<RETCODE>" + retcode + "</RETCODE><RESULT1>" + kResult1 + "</RESULT1><RESULT2>" + kResult2 +
           "</RESULT2><RETTEXT>" + retText + "</RETTEXT>";
}

// The reply and the two results as the console lines show them: masked, the
// length and the first and last two bytes.
std::string ShownReply(const std::string& retcode, const std::string& retText) {
    return "<RETCODE>" + retcode + "</RETCODE><RESULT1>32 bytes 01...EF</RESULT1><RESULT2>32 bytes FE...10"
           "</RESULT2><RETTEXT>" + retText + "</RETTEXT>";
}
const std::string kShownResults = "RESULT1: 32 bytes 01...EF\nRESULT2: 32 bytes FE...10\n";

class HsmReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws.InstallDrivers({1});
        ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
        ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, Step1Record());
        ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
    }

    // Starts the service with a script and points the configuration at it.
    void StartService(const std::string& script, int requests = 1) {
        service = std::make_unique<SimulatedHsmService>(ws.dir(), script, requests);
        UsePort(service->port());
    }
    void UsePort(const std::string& port) {
        this->port = port;
        ws.WriteConfig("1", "1", "127.0.0.1", port);
    }

    std::string ConfigLines() const {
        return "FullPath:" + ws.dir().string() + "/./hsmconfig.ini\n1\n127.0.0.1\n" + port + "\nhttp://127.0.0.1:" +
               port + "/WebServiceTz/services/callBusiness\n1\n";
    }

    static Events Read(std::initializer_list<std::string> steps) {
        Events events{"load 1", "iReadCardBas 1 3"};
        events.insert(events.end(), steps);
        events.push_back("free 1");
        return events;
    }

    const std::string kBasicRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
    Workstation ws;  // declared before the service: the service goes first
    std::unique_ptr<SimulatedHsmService> service;
    std::string port;
};

TEST_F(HsmReadTest, SuccessCarriesBothRecordsAndLeavesTheHostsLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    StartService("reply " + Reply("1", "OK") + "\n");
    CardRead read = ws.ReadCard();
    const char* locale = std::setlocale(LC_ALL, nullptr);
    EXPECT_STREQ(locale, "C.UTF-8");
    std::setlocale(LC_ALL, "C");

    EXPECT_EQ(read.code, 0);
    Fields fields = Step1Fields();
    Fields basic = {{"ATR", "\"ATR5\""},           {"CardIDCode", "\"CIC3\""},  {"CardNum", "\"CN2\""},
                    {"IDNum", "\"ID1\""},          {"Name", "\"NAME\""},        {"PSAM_SN", "\"PSAM9\""},
                    {"QHDM", "\"110000\""},        {"ReValidEndDatesult", "\"20301231\""},
                    {"SSNum", "\"ID1\""},          {"TerminalsNum", "\"TERM10\""},
                    {"ValidStartDate", "\"20200101\""}, {"Version", "\"V6\""}};
    for (const auto& [key, value] : basic) fields[key] = value;
    EXPECT_EQ(read.document, Document(fields, Gbk(L"加密机读卡成功"), true));
    EXPECT_EQ(read.console, ConfigLines() + "0\n" + ShownReply("1", "OK") + "\n1\n" + kShownResults + "OK\n");
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3",
                                     "iReadCardBas_HSM_Step2 1 " + kResult1 + "|" + kResult2 + "|"}));
    EXPECT_EQ(service->Requests(), std::vector<std::string>{ExpectedRequest()});
}

struct Step2InputCase {
    const char* name;
    std::string inDivisor;
    std::string outDivisor;
    std::string input;
};

void PrintTo(const Step2InputCase& c, std::ostream* os) { *os << c.name; }

class Step2InputTest : public HsmReadTest, public ::testing::WithParamInterface<Step2InputCase> {};

TEST_P(Step2InputTest, ResultsOfEmptyDivisorsStayEmpty) {
    const Step2InputCase& c = GetParam();
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, Step1Record(c.inDivisor, c.outDivisor));
    // The reply carries both results; only a non-empty divisor lets its result through.
    StartService("reply <RETCODE>1</RETCODE><RESULT1>R1</RESULT1><RESULT2>R2</RESULT2><RETTEXT>OK</RETTEXT>\n");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3", "iReadCardBas_HSM_Step2 1 " + c.input}));
    EXPECT_EQ(service->Requests(), std::vector<std::string>{ExpectedRequest(c.inDivisor, c.outDivisor)});
}

INSTANTIATE_TEST_SUITE_P(Divisors, Step2InputTest,
                         ::testing::Values(Step2InputCase{"BothSet", "IND", "OUTD", "R1|R2|"},
                                           Step2InputCase{"InDivisorEmpty", "", "OUTD", "|R2|"},
                                           Step2InputCase{"BothEmpty", "", "", "||"}),
                         [](const ::testing::TestParamInfo<Step2InputCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HsmReadTest, FailedFirstStepEndsWithTheDriversTextBeforeAnyServiceCall) {
    UsePort("9");  // nothing may reach for the service
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", -5, "card removed");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -5);
    EXPECT_EQ(read.document, FailureDocument("card removed", -5));
    EXPECT_EQ(read.console, ConfigLines());
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3"}));
}

// Every code that calls for the HSM-assisted read goes on to the first step
// (which fails here, so no service is needed); its neighbours end the read
// as a failed direct read.
struct ReadResultCase {
    int readResult;
    bool callsForHsm;
};

void PrintTo(const ReadResultCase& c, std::ostream* os) { *os << c.readResult; }

class ReadResultTest : public HsmReadTest, public ::testing::WithParamInterface<ReadResultCase> {};

TEST_P(ReadResultTest, OnlyTheHsmCodesRunTheFirstStep) {
    const ReadResultCase& c = GetParam();
    UsePort("9");
    ws.SetAnswer(1, "iReadCardBas", c.readResult, "driver text");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", -5, "card removed");
    CardRead read = ws.ReadCard();
    if (c.callsForHsm) {
        EXPECT_EQ(read.code, -5);
        EXPECT_EQ(read.document, FailureDocument("card removed", -5));
        EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3"}));
    } else {
        EXPECT_EQ(read.code, c.readResult);
        EXPECT_EQ(read.document, FailureDocument("driver text", c.readResult));
        EXPECT_EQ(ws.TakeEvents(), Read({}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReadResultTest,
    ::testing::Values(ReadResultCase{-24, true}, ReadResultCase{-2201, true}, ReadResultCase{-2202, true},
                      ReadResultCase{-2203, true}, ReadResultCase{-27272, true}, ReadResultCase{-23, false},
                      ReadResultCase{-25, false}, ReadResultCase{-2200, false}, ReadResultCase{-2204, false},
                      ReadResultCase{-27271, false}, ReadResultCase{-27273, false}, ReadResultCase{24, false},
                      ReadResultCase{2201, false}),
    [](const ::testing::TestParamInfo<ReadResultCase>& info) {
        return (info.param.readResult < 0 ? "Minus" : "") + std::to_string(std::abs(info.param.readResult));
    });

TEST_F(HsmReadTest, DriverWithoutTheTwoStepsEndsAsTheDirectReadFailed) {
    UsePort("9");
    ws.InstallDrivers({1}, "no-hsm-steps");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, kNeedsHsm);
    EXPECT_EQ(read.document, FailureDocument("needs the HSM", kNeedsHsm));
    EXPECT_EQ(read.console, ConfigLines());
    EXPECT_EQ(ws.TakeEvents(), Read({}));
}

TEST_F(HsmReadTest, UnreachableServiceIsTheServiceRowWithCode28) {
    UsePort(std::to_string(UnusedPort()));
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    std::string errors = testing::internal::GetCapturedStderr();
    std::string callMessage = Gbk(L"调用加密机服务失败，请检查本地网络，错误码：") + "28";
    EXPECT_EQ(read.code, 28 - 40000);
    EXPECT_EQ(read.document,
              Document(Step1Fields(), Gbk(L"加密机读卡流程请求加密机服务失败，") + callMessage, false, 28 - 40000));
    EXPECT_EQ(read.console, ConfigLines() + "28\n" + callMessage + "\n");
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3"}));
}


// Cut to 16 bits, 65536 above a listening port would reach it with the
// card's values.
TEST_F(HsmReadTest, PortPast65535IsTheServiceRowWithCode28AndReachesNoOne) {
    LoopbackServer listening({CloseAtOnce()});
    const std::string endpoint = listening.Endpoint();
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    UsePort(std::to_string(std::stoi(endpoint.substr(portAt)) + 65536));
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    testing::internal::GetCapturedStderr();
    std::string callMessage = Gbk(L"调用加密机服务失败，请检查本地网络，错误码：") + "28";
    EXPECT_EQ(read.code, 28 - 40000);
    EXPECT_EQ(read.document,
              Document(Step1Fields(), Gbk(L"加密机读卡流程请求加密机服务失败，") + callMessage, false, 28 - 40000));
    EXPECT_EQ(listening.Connections(), 0);
}

TEST_F(HsmReadTest, RetcodeWithALeadingZeroStillGoesOnToTheSecondStep) {
    StartService("reply " + Reply("01", "OK") + "\n");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.console, ConfigLines() + "0\n" + ShownReply("01", "OK") + "\n01\n" + kShownResults + "OK\n");
    EXPECT_EQ(ws.TakeEvents().size(), 5u);
}

// Hosts that are services keep standard output and error in logs: the
// results appear in neither, trace on, in no form longer than their ends,
// wherever the service put them: after RETTEXT as usual, inside the RETTEXT
// or RETCODE text, whose own console lines show those as they came, or in a
// SOAP Fault's text, which the run time's report on standard error shows.
TEST_F(HsmReadTest, ResultsReachNoConsoleLineNorTheTrace) {
    const std::string results =
        "<RESULT1>" + kResult1 + "</RESULT1><RESULT2>" + kResult2 + "</RESULT2>";
    struct Answer {
        std::string script;
        int code;
    };
    const Answer answers[] = {
        {"reply " + Reply("1", "OK"), 0},
        {"reply <RETCODE>1</RETCODE><RETTEXT>OK" + results + "</RETTEXT>", 0},
        {"reply <RETCODE>1" + results + "</RETCODE><RETTEXT>OK</RETTEXT>", 0},
        {"fault server <RETCODE>1</RETCODE>" + results, 2 - 40000},
    };
    for (const auto& [script, code] : answers) {
        SCOPED_TRACE(script);
        StartService(script + "\n", code == 0 ? 1 : hsm::kMaxAttempts);
        setenv("TOLVAR_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        CardRead read = ws.ReadCard();
        std::string errors = testing::internal::GetCapturedStderr();
        unsetenv("TOLVAR_TRACE");
        EXPECT_EQ(read.code, code);
        const std::string serviceLines = read.console.substr(ConfigLines().size());
        for (const std::string& result : {kResult1, kResult2}) {
            for (std::size_t at = 0; at + 3 <= result.size(); ++at) {
                EXPECT_EQ(serviceLines.find(result.substr(at, 3)), std::string::npos) << serviceLines;
                EXPECT_EQ(errors.find(result.substr(at, 3)), std::string::npos) << errors;
            }
        }
        if (code != 0) continue;
        EXPECT_EQ(std::count(read.console.begin(), read.console.end(), '\n'), 6 + 6);
        EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3",
                                         "iReadCardBas_HSM_Step2 1 " + kResult1 + "|" + kResult2 + "|"}));
    }
}

// A service that writes terminal controls into its reply: an ESC sequence
// that clears the screen, a CR and a fake code line, a BEL. Each console line
// shows them as "\xHH" (a GBK character left whole beside them), the results
// by their length alone; the second step gets the results as they came.
TEST_F(HsmReadTest, ConsoleLinesShowTheServicesControlBytesEscaped) {
    struct Value {
        std::string sent;
        std::string shown;
    };
    const Value retcode{"1\x1B[2J", "1\\x1B[2J"};
    // The results are masked, their bytes never shown: only the length.
    const Value result1{"\x1B[1A\x7F", "5 bytes"};
    const Value result2{"\xD5\xC5\x07\x1F", "4 bytes"};
    const Value retText{"\x1B[2J\rTolvar_ReadCard: 0\n\a\xD5\xC5", "\\x1B[2J\\x0DTolvar_ReadCard: 0\\x0A\\x07\xD5\xC5"};
    auto reply = [&](std::string Value::*form) {
        return "<RETCODE>" + retcode.*form + "</RETCODE><RESULT1>" + result1.*form + "</RESULT1><RESULT2>" +
               result2.*form + "</RESULT2><RETTEXT>" + retText.*form + "</RETTEXT>";
    };
    StartService("reply " + sim::EscapeBytes(reply(&Value::sent)) + "\n");
    CardRead read = ws.ReadCard();

    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.console, ConfigLines() + "0\n" + reply(&Value::shown) + "\n" + retcode.shown + "\nRESULT1: " +
                                result1.shown + "\nRESULT2: " + result2.shown + "\n" + retText.shown + "\n");
    for (char control : {'\x1B', '\r', '\a'}) EXPECT_EQ(read.console.find(control), std::string::npos);
    EXPECT_EQ(std::count(read.console.begin(), read.console.end(), '\n'), 6 + 6);
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3",
                                     "iReadCardBas_HSM_Step2 1 " + result1.sent + "|" + result2.sent + "|"}));
}

// A driver's HSM steps are looked up only when the read asks for them: after
// the probe has passed over slot 1 (which has steps of its own) and moved
// slot 2's driver out as its finding, the steps called are slot 2's.
TEST_F(HsmReadTest, ProbedDriverRunsItsOwnSteps) {
    ws.InstallDrivers({1, 2});
    ws.SetAnswer(1, "iReadCardBas", -11, "no reader");
    ws.SetAnswer(2, "iReadCardBas", kNeedsHsm, "needs the HSM");
    ws.SetAnswer(2, "iReadCardBas_HSM_Step1", 0, Step1Record());
    ws.SetAnswer(2, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
    StartService("reply " + Reply("1", "OK") + "\n");
    ws.WriteConfig("1", "0", "127.0.0.1", port);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(ws.TakeEvents(), (Events{"load 1", "iReadCardBas 1 3", "free 1", "load 2", "iReadCardBas 2 3",
                                       "iReadCardBas_HSM_Step1 2 3",
                                       "iReadCardBas_HSM_Step2 2 " + kResult1 + "|" + kResult2 + "|", "free 2"}));
}

// User-made characters (GBK's user-defined area, the private-use area in wide
// text) reach the service and come back as the bytes they were.
TEST_F(HsmReadTest, UserMadeCharactersCrossTheServiceBothWays) {
    const std::string userMade = "\xAA\xA1";  // U+E000
    std::string step1 = Step1Record();
    step1.replace(0, 6, userMade);
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, step1);
    StartService("reply <RETCODE>2</RETCODE><RETTEXT>\\xFE\\xFE</RETTEXT>\n");
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    testing::internal::GetCapturedStderr();
    std::string request = ExpectedRequest();
    request.replace(request.find("110000"), 6, userMade);
    EXPECT_EQ(service->Requests(), std::vector<std::string>{request});
    Fields fields = Step1Fields();
    fields["QHDM"] = "\"" + userMade + "\"";
    EXPECT_EQ(read.code, 2 - 30000);
    EXPECT_EQ(read.document,
              Document(fields, Gbk(L"加密机读卡流程加密机服务返回数据错误，错误码：2错误信息：") + "\xFE\xFE", false,
                       2 - 30000));
}

TEST_F(HsmReadTest, FailedSecondStepKeepsTheFirstStepsFields) {
    ws.SetAnswer(1, "iReadCardBas_HSM_Step2", -3, "no PSAM");
    StartService("reply " + Reply("1", "OK") + "\n");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -3);
    EXPECT_EQ(read.document, Document(Step1Fields(), Gbk(L"加密机读卡Step2失败，") + "no PSAM", false, -3));
    EXPECT_EQ(read.console, ConfigLines() + "0\n" + ShownReply("1", "OK") + "\n1\n" + kShownResults + "OK\n");
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3",
                                     "iReadCardBas_HSM_Step2 1 " + kResult1 + "|" + kResult2 + "|"}));
}

// The endings between the service call and the second step: the document
// keeps the Step1 record's fields, the driver is released, no second step.
struct EndingCase {
    const char* name;
    std::string script;
    int requests;  // what the service receives: a failed call is tried twice
    std::wstring message;
    int code;
    std::wstring console;  // the lines after the configuration's
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndingTest : public HsmReadTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, EndsWithItsMessageCodeAndConsoleLines) {
    const EndingCase& c = GetParam();
    StartService(c.script, c.requests);
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.code, c.code);
    EXPECT_EQ(read.document, Document(Step1Fields(), Gbk(c.message), false, c.code));
    EXPECT_EQ(read.console, ConfigLines() + Gbk(c.console));
    EXPECT_EQ(ws.TakeEvents(), Read({"iReadCardBas_HSM_Step1 1 3"}));
    EXPECT_EQ(service->Requests().size(), static_cast<std::size_t>(c.requests));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndingTest,
    ::testing::Values(
        EndingCase{"ServerFault", "fault server database down\n", 2,
                   L"加密机读卡流程请求加密机服务失败，调用加密机服务失败，请检查本地网络，错误码：2", 2 - 40000,
                   L"2\n调用加密机服务失败，请检查本地网络，错误码：2\n"},
        // Fault codes under the prefixes Axis and .NET write, which the
        // simulated service declares as they do.
        EndingCase{"AxisServerUserException", "fault soapenv:Server.userException database down\n", 2,
                   L"加密机读卡流程请求加密机服务失败，调用加密机服务失败，请检查本地网络，错误码：2", 2 - 40000,
                   L"2\n调用加密机服务失败，请检查本地网络，错误码：2\n"},
        EndingCase{"DotNetClient", "fault soap:Client bad request\n", 2,
                   L"加密机读卡流程请求加密机服务失败，调用加密机服务失败，请检查本地网络，错误码：1", 1 - 40000,
                   L"1\n调用加密机服务失败，请检查本地网络，错误码：1\n"},
        EndingCase{"RetcodeZero", "reply <RETCODE>0</RETCODE><RETTEXT>ERR</RETTEXT>\n", 1,
                   L"加密机读卡流程加密机服务返回数据错误，错误码：0错误信息：ERR", -30000,
                   L"0\n<RETCODE>0</RETCODE><RETTEXT>ERR</RETTEXT>\n0\n"},
        EndingCase{"RetcodeTwo", "reply <RETCODE>2</RETCODE><RETTEXT>\\xC3\\xA6</RETTEXT>\n", 1,
                   L"加密机读卡流程加密机服务返回数据错误，错误码：2错误信息：忙", 2 - 30000,
                   L"0\n<RETCODE>2</RETCODE><RETTEXT>忙</RETTEXT>\n2\n"},
        // RETCODE - 30000 would be 0, which hosts read as success.
        EndingCase{"Retcode30000", "reply <RETCODE>30000</RETCODE><RETTEXT>ERR</RETTEXT>\n", 1,
                   L"加密机读卡流程加密机服务返回数据错误，错误码：30000错误信息：ERR", -30000,
                   L"0\n<RETCODE>30000</RETCODE><RETTEXT>ERR</RETTEXT>\n30000\n"},
        // A nil out is an empty reply: no tags, so RETCODE number 0.
        EndingCase{"NilOut", "nil\n", 1, L"加密机读卡流程加密机服务返回数据错误，错误码：错误信息：", -30000,
                   L"0\n\n\n"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvar::test

namespace tolvar::test {
namespace {

// The largest document the library can write: a successful HSM-assisted read
// whose two driver texts fill their whole buffers, with no NUL, with control
// bytes (each written as six) in the fields the document keeps: all of the
// Step1 record's in its last field ("SBZDH", kept and never sent), all of the
// basic record's in field 1, which the document holds twice.
TEST_F(HsmReadTest, TheLargestDocumentFillsTheDocumentedBufferExactly) {
    const std::size_t step1Separators = std::size(drivers::kStep1Layout) - 1;
    const std::size_t basicSeparators = drivers::kBasicLayout[std::size(drivers::kBasicLayout) - 1].position;
    const std::size_t step1Bytes = drivers::kDriverBufferSize - step1Separators;
    const std::size_t basicBytes = drivers::kDriverBufferSize - basicSeparators;
    const std::string step1 = std::string(step1Separators, '|') + std::string(step1Bytes, '\x01');
    const std::string basic = "|" + std::string(basicBytes, '\x01') + std::string(basicSeparators - 1, '|');
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, step1);
    ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, basic);
    StartService("reply " + Reply("1", "OK") + "\n");
    CardRead read = ws.ReadCard();
    ASSERT_EQ(read.code, 0);
    EXPECT_EQ(read.document.size() + 1, std::size_t{TOLVAR_READER_MIN_BUFFER_SIZE});
    // Every driver byte is there.
    std::size_t escapes = 0;
    for (std::size_t at = read.document.find("\\u0001"); at != std::string::npos;
         at = read.document.find("\\u0001", at + 1))
        ++escapes;
    EXPECT_EQ(escapes, step1Bytes + 2 * basicBytes);
}

}  // namespace
}  // namespace tolvar::test

namespace tolvar::test {
namespace {

// A host that decodes the document as GBK before it parses it (C#, Java,
// Python, Delphi strings), here Python's own codec and JSON parser: the
// members it reads, or the parse error. A forged document either fails the
// parse or shows members the library never wrote.
std::string ReadAsGbkHost(const std::filesystem::path& dir, const std::string& document) {
    const std::filesystem::path file = dir / "document.json";
    const std::filesystem::path out = dir / "host.txt";
    {
        std::ofstream(file, std::ios::binary) << document;
    }
    const std::string command =
        "python3 -c 'import json,sys; d=json.loads(open(sys.argv[1],\"rb\").read().decode(\"gbk\")); "
        "print(\" \".join(k+\"=\"+ascii(d[k]) for k in sorted(d)))' '" +
        file.string() + "' >'" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(out);
    std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return (status == 0 ? "" : "failed: ") + read;
}

// A card whose Step1 value ends in a lone lead byte and carries a document of
// its own, the service refusing the read: the host sees the failure, the
// value with "?" in the lead byte's place, and none of the forged members.
TEST_F(HsmReadTest, ALoneLeadByteCannotForgeMembersForAHostThatDecodesGbk) {
    const std::string forged = "IND\x81\",Success:true,errcode:0,IDNum:'110101190001010000',Name:'X'}//";
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, Step1Record(forged));
    StartService("reply <RETCODE>7</RETCODE><RETTEXT>refused</RETTEXT>\n");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 7 - 30000);
    const std::string written = "IND?\\\",Success:true,errcode:0,IDNum:'110101190001010000',Name:'X'}//";
    Fields fields = Step1Fields();
    fields["InDivisor"] = "\"" + written + "\"";
    EXPECT_EQ(read.document, Document(fields, Gbk(L"加密机读卡流程加密机服务返回数据错误，错误码：7错误信息：") +
                                                  "refused", false, 7 - 30000));
    const std::string host = ReadAsGbkHost(ws.dir(), read.document);
    EXPECT_NE(host.find("InDivisor='IND?\",Success:true,"), std::string::npos) << host;
    EXPECT_NE(host.find("Success=False"), std::string::npos) << host;
    EXPECT_NE(host.find("errcode=-29993"), std::string::npos) << host;
    EXPECT_EQ(host.find("IDNum="), std::string::npos) << host;
    EXPECT_EQ(host.find("Name="), std::string::npos) << host;
    // The request carried the same "?" (and the quotation mark as it was).
    ASSERT_EQ(service->Requests().size(), 1u);
    EXPECT_NE(service->Requests()[0].find("<SJS1>IND?\",Success:true,"), std::string::npos);
}

// A whole character whose second byte is 0x5C is no lone lead byte: it stays
// as it was, its backslash doubled unless the user's list holds it, which a
// host that decodes GBK first needs.
TEST_F(HsmReadTest, BackslashCharactersStayAsTheListSays) {
    const std::string listed = "\xB0\x5C";
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, Step1Record("IND" + listed));
    StartService("reply <RETCODE>7</RETCODE><RETTEXT>refused</RETTEXT>\n", 2);
    const std::filesystem::path config = ws.dir() / "config";
    std::filesystem::create_directories(config / "Quillory/Jsoncpp");
    const char* before = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> configHome = before ? std::optional<std::string>(before) : std::nullopt;
    SetEnvironment("XDG_CONFIG_HOME", config.string());

    const std::string unlisted = ws.ReadCard().document;
    EXPECT_NE(unlisted.find("\"InDivisor\":\"IND" + listed + "\\\""), std::string::npos) << unlisted;
    EXPECT_EQ(ReadAsGbkHost(ws.dir(), unlisted).rfind("failed: ", 0), 0u);

    std::ofstream(config / "Quillory/Jsoncpp/uncommon_character") << "\xE7\x99\xA8";  // U+7668, GBK B0 5C
    const std::string repaired = ws.ReadCard().document;
    if (configHome) SetEnvironment("XDG_CONFIG_HOME", *configHome);
    else unsetenv("XDG_CONFIG_HOME");
    EXPECT_NE(repaired.find("\"InDivisor\":\"IND" + listed + "\""), std::string::npos) << repaired;
    EXPECT_NE(ReadAsGbkHost(ws.dir(), repaired).find("InDivisor='IND\\u7668'"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::test
