// The HSM-assisted card read against the service on a real Java SOAP stack,
// Apache Axis 1.4 in Jetty 9, as a host sees it: the real library, the
// simulated reader drivers, and Axis's own envelopes, prefixes, escapes,
// nil and faults on the wire. One service serves every case.
#include <gtest/gtest.h>

#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include "axis_service.h"
#include "expect.h"
#include "tls_peers.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

using Fields = std::map<std::string, std::string>;  // key -> JSON value text

constexpr int kNeedsHsm = -24;  // an iReadCardBas code that calls for the HSM-assisted read
const std::string kResult1 = "0123456789ABCDEF0123456789ABCDEF";
const std::string kResult2 = "FEDCBA9876543210FEDCBA9876543210";
const std::string kStep1Record = "110000|ATR1|03|CIC1|IND|INI|OUTD|O&I|SBZ9|";
const std::string kBasicRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";

// What the service's own XML parser must hand it: the text the library
// built, CDATA markers included, the "&" of a value escaped by the library.
const std::string kExpectedRequest =
    "<![CDATA[<ROOT><AAB301>110000</AAB301><AAZ507>ATR1</AAZ507><AFLAG>03</AFLAG><AAZ501>CIC1</AAZ501>"
    "<SJS1>IND</SJS1><SJS2>INI</SJS2><SJS3>OUTD</SJS3><SJS4>O&amp;I</SJS4><MSGNO>9013</MSGNO></ROOT>]]>";

const Fields kStep1Fields = {{"ALGMark", "\"03\""},    {"ATR", "\"ATR1\""},          {"CanOpen", "true"},
                             {"CardIDCode", "\"CIC1\""}, {"InDivisor", "\"IND\""},  {"InIdentifyInfo", "\"INI\""},
                             {"OutDivisor", "\"OUTD\""}, {"OutIdentifyInfo", "\"O&I\""}, {"QHDM", "\"110000\""},
                             {"SBZDH", "\"SBZ9\""}};

// The writer's text: members in byte order of their keys.
std::string Document(Fields fields, const std::string& message, bool success, int code = 0) {
    fields["Message"] = "\"" + message + "\"";
    fields["Success"] = success ? "true" : "false";
    if (!success) fields["errcode"] = std::to_string(code);
    std::string text = "{";
    for (const auto& [key, value] : fields) text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + "}\n";
}

Fields SuccessFields() {
    Fields fields = kStep1Fields;
    Fields basic = {{"ATR", "\"ATR5\""},      {"CardIDCode", "\"CIC3\""},    {"CardNum", "\"CN2\""},
                    {"IDNum", "\"ID1\""},     {"Name", "\"NAME\""},          {"PSAM_SN", "\"PSAM9\""},
                    {"QHDM", "\"110000\""},   {"ReValidEndDatesult", "\"20301231\""}, {"SSNum", "\"ID1\""},
                    {"TerminalsNum", "\"TERM10\""}, {"ValidStartDate", "\"20200101\""}, {"Version", "\"V6\""}};
    for (const auto& [key, value] : basic) fields[key] = value;
    return fields;
}

std::string Utf8(std::wstring_view text) {
    std::string utf8;
    for (wchar_t c : text) {
        auto u = static_cast<unsigned>(c);
        if (u < 0x80) {
            utf8 += static_cast<char>(u);
        } else if (u < 0x800) {
            utf8 += {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
        } else {
            utf8 += {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (u & 0x3F))};
        }
    }
    return utf8;
}

class AxisInteropTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service = new AxisHsmService(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(service->port().empty()) << "the Axis service did not start";
        ws.InstallDrivers({1});
        ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
        ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
        ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
        ws.WriteConfig("1", "1", "127.0.0.1", service->port());
        service->TakeRequests();
    }

    // The read, with the run time's fault reports kept apart.
    CardRead Read() {
        testing::internal::CaptureStderr();
        CardRead read = ws.ReadCard();
        faultReports = testing::internal::GetCapturedStderr();
        return read;
    }

    std::string ConfigLines() const {
        const std::string& port = service->port();
        return "FullPath:" + ws.dir().string() + "/./hsmconfig.ini\n1\n127.0.0.1\n" + port + "\nhttp://127.0.0.1:" +
               port + "/WebServiceTz/services/callBusiness\n1\n";
    }

    static AxisHsmService* service;
    Workstation ws;
    std::string faultReports;
};

AxisHsmService* AxisInteropTest::service = nullptr;

// Axis writes the reply's markup as entities and its Chinese text as
// character references, in a default namespace, ending the body by closing
// the connection.
TEST_F(AxisInteropTest, SuccessReplyReadsTheCard) {
    const std::wstring reply = L"<RETCODE>1</RETCODE><RESULT1>" + std::wstring(kResult1.begin(), kResult1.end()) +
                               L"</RESULT1><RESULT2>" + std::wstring(kResult2.begin(), kResult2.end()) +
                               L"</RESULT2><RETTEXT>成功</RETTEXT>";
    service->ReplyWith(Utf8(reply));
    CardRead read = Read();
    EXPECT_EQ(read.code, 0) << faultReports;
    EXPECT_EQ(read.document, Document(SuccessFields(), Gbk(L"加密机读卡成功"), true));
    // The results masked: their length and their ends.
    EXPECT_EQ(read.console, ConfigLines() + "0\n<RETCODE>1</RETCODE><RESULT1>32 bytes 01...EF</RESULT1><RESULT2>"
                                            "32 bytes FE...10</RESULT2><RETTEXT>" + Gbk(L"成功") +
                                "</RETTEXT>\n1\nRESULT1: 32 bytes 01...EF\nRESULT2: 32 bytes FE...10\n" +
                                Gbk(L"成功") + "\n");
    EXPECT_EQ(ws.TakeEvents(), (std::vector<std::string>{"load 1", "iReadCardBas 1 3", "iReadCardBas_HSM_Step1 1 3",
                                                         "iReadCardBas_HSM_Step2 1 " + kResult1 + "|" + kResult2 + "|",
                                                         "free 1"}));
    EXPECT_EQ(service->TakeRequests(), std::vector<std::string>{kExpectedRequest});
}

// Axis sends a null String as <out xsi:nil="true"/>: an empty reply text,
// which has no RETCODE.
TEST_F(AxisInteropTest, NilOutIsAnEmptyReply) {
    service->ReplyNil();
    CardRead read = Read();
    EXPECT_EQ(read.code, -30000) << faultReports;
    EXPECT_EQ(read.document,
              Document(kStep1Fields, Gbk(L"加密机读卡流程加密机服务返回数据错误，错误码：错误信息："), false, -30000));
    EXPECT_EQ(read.console, ConfigLines() + "0\n\n\n");
    EXPECT_EQ(service->TakeRequests(), std::vector<std::string>{kExpectedRequest});
}

// The declared SQLException comes back as HTTP 500 with
// <faultcode>soapenv:Server.userException</faultcode>: a server fault (2),
// tried twice like any failed call.
TEST_F(AxisInteropTest, ThrownSqlExceptionIsAServerFault) {
    service->ThrowSqlException(Utf8(L"数据库连接失败"));
    CardRead read = Read();
    const std::string callMessage = Gbk(L"调用加密机服务失败，请检查本地网络，错误码：") + "2";
    EXPECT_EQ(read.code, 2 - 40000) << faultReports;
    EXPECT_EQ(read.document,
              Document(kStep1Fields, Gbk(L"加密机读卡流程请求加密机服务失败，") + callMessage, false, 2 - 40000));
    EXPECT_EQ(read.console, ConfigLines() + "2\n" + callMessage + "\n");
    EXPECT_NE(faultReports.find("Server.userException"), std::string::npos) << faultReports;
    EXPECT_NE(faultReports.find("java.sql.SQLException: " + Utf8(L"数据库连接失败")), std::string::npos)
        << faultReports;
    EXPECT_EQ(service->TakeRequests(), (std::vector<std::string>{kExpectedRequest, kExpectedRequest}));
}

// The service behind a TLS-terminating proxy (stunnel), as services are
// offered over HTTPS: the same document, and Axis receives the same request.
TEST_F(AxisInteropTest, SuccessReplyReadsTheCardThroughATlsProxy) {
    const Certificates& certificates = Certificates::Get();
    ASSERT_TRUE(certificates.made) << "openssl could not make the test's certificates";
    std::filesystem::copy_file(certificates.ca, ws.dir() / "ca.pem");
    Stunnel proxy(ws.dir(), certificates.service, std::stoi(service->port()));
    ASSERT_TRUE(proxy.started());
    ws.WriteConfigText("[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=" + std::to_string(proxy.port()) +
                       "\r\nTLS=1\r\nTLSCAFile=ca.pem\r\n[device]\r\nsearch=1\r\n");
    service->ReplyWith("<RETCODE>1</RETCODE><RESULT1>" + kResult1 + "</RESULT1><RESULT2>" + kResult2 +
                       "</RESULT2><RETTEXT>OK</RETTEXT>");
    CardRead read = Read();
    EXPECT_EQ(read.code, 0) << faultReports;
    EXPECT_EQ(read.document, Document(SuccessFields(), Gbk(L"加密机读卡成功"), true));
    EXPECT_EQ(service->TakeRequests(), std::vector<std::string>{kExpectedRequest});
}

}  // namespace
}  // namespace tolvar::test
