// The HSM-assisted read against services that write their envelopes the way
// other SOAP stacks do (envelope_styles.txt): every success style reads, and
// every Fault style ends with the code of its class. Through the real
// library, the simulated drivers and tolvar-hsm-sim answering raw bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "expect.h"
#include "simulated_hsm_service.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

struct StyleCase {
    std::string name;
    int code;
    std::string step;  // the service's answer, a line of its script
};

void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::vector<StyleCase> LoadStyles() {
    std::ifstream in(TOLVAR_ENVELOPE_STYLES, std::ios::binary);
    std::vector<StyleCase> cases;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        StyleCase c;
        fields >> c.name >> c.code;
        std::getline(fields >> std::ws, c.step);
        ReplaceAll(c.step, "@SERVICE_NAMESPACE@", TOLVAR_HSM_SERVICE_NAMESPACE);
        ReplaceAll(c.step, "@SQL_NAMESPACE@", TOLVAR_HSM_SQL_NAMESPACE);
        cases.push_back(c);
    }
    return cases;
}

class EnvelopeStyleTest : public ::testing::TestWithParam<StyleCase> {};

TEST_P(EnvelopeStyleTest, ReadsOrEndsWithItsFaultsClass) {
    const StyleCase& c = GetParam();
    Workstation ws;
    ws.InstallDrivers({1});
    ws.SetAnswer(1, "iReadCardBas", -24, "needs the HSM");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, "110000|ATR1|03|CIC1|IND|INI|OUTD|OI|SBZ9|");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|");
    // A failed call is tried twice.
    SimulatedHsmService service(ws.dir(), c.step + "\n", c.code == 0 ? 1 : 2);
    ws.WriteConfig("1", "1", "127.0.0.1", service.port());

    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.code, c.code);
    if (c.code == 0) {
        // The reply's RETTEXT, 错误, is the console's last line.
        std::string last = "\n" + Gbk(L"错误") + "\n";
        ASSERT_GE(read.console.size(), last.size());
        EXPECT_EQ(read.console.substr(read.console.size() - last.size()), last);
        std::vector<std::string> events = ws.TakeEvents();
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[3], "iReadCardBas_HSM_Step2 1 R1|R2|");
    } else {
        EXPECT_NE(read.document.find("\"errcode\":" + std::to_string(c.code)), std::string::npos);
    }
    EXPECT_EQ(service.Requests().size(), c.code == 0 ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Styles, EnvelopeStyleTest, ::testing::ValuesIn(LoadStyles()),
                         [](const ::testing::TestParamInfo<StyleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tolvar::test
