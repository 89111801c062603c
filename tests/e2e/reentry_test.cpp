// A driver that lets the host call the library again on the same thread
// while the driver is still running (as one that pumps the host's messages
// while it waits for a card does): the inner call is refused at once, with a
// code of its own and without touching a driver, and the outer call goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

using Events = std::vector<std::string>;

const std::string kRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";

std::string RefusedDocument() {
    std::string document = FailureDocument(Gbk(L"读卡调用未结束，不能重入"), -994);
    document.pop_back();  // the driver logs it without its line feed
    return document;
}

struct ReentryCase {
    const char* name;
    bool outerIsCardRead;  // else TestConnect
    const char* innerExport;
    std::string innerEvent;
};
void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }

class ReentryTest : public ::testing::TestWithParam<ReentryCase> {
protected:
    void SetUp() override {
        ws.InstallDrivers({1}, "reentering");
        ws.InstallDrivers({2, 3, 4});
        ws.WriteConfig("0", "0");
        ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    }
    Workstation ws;
};

TEST_P(ReentryTest, InnerCallIsRefusedAtOnceAndTheOuterCallFinishes) {
    const ReentryCase& c = GetParam();
    ws.SetReentry(1, "iReadCardBas", c.innerExport);
    if (c.outerIsCardRead) {
        CardRead read = ws.ReadCard();
        EXPECT_EQ(read.code, 0);
        EXPECT_NE(read.document.find("\"Success\":true"), std::string::npos) << read.document;
        // Only the outer read's six lines: the refused call prints nothing.
        EXPECT_EQ(read.console.rfind("FullPath:", 0), 0u);
        EXPECT_EQ(read.console.find("FullPath:", 1), std::string::npos) << read.console;
    } else {
        EXPECT_EQ(ws.TestConnect(), 0);
    }
    // No driver was loaded or called by the inner call.
    EXPECT_EQ(ws.TakeEvents(), (Events{"load 1", "iReadCardBas 1 3", c.innerEvent, "free 1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReentryTest,
    ::testing::Values(
        ReentryCase{"CardReadReentersTestConnect", true, "TestConnect", "reenter TestConnect -994"},
        ReentryCase{"CardReadReentersCardRead", true, "Tolvar_ReadCard",
                    "reenter Tolvar_ReadCard -994 " + RefusedDocument()},
        ReentryCase{"TestConnectReentersTestConnect", false, "TestConnect",
                    "reenter TestConnect -994"},
        ReentryCase{"TestConnectReentersCardRead", false, "Tolvar_ReadCard",
                    "reenter Tolvar_ReadCard -994 " + RefusedDocument()}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return std::string(info.param.name); });

TEST_F(ReentryTest, AfterARefusedCallTheSameThreadCallsAsBefore) {
    ws.SetReentry(1, "iReadCardBas", "TestConnect");
    EXPECT_EQ(ws.TestConnect(), 0);
    ws.SetReentry(1, "iReadCardBas", "");
    ws.TakeEvents();
    EXPECT_EQ(ws.ReadCard().code, 0);
    EXPECT_EQ(ws.TestConnect(), 0);
    EXPECT_EQ(ws.TakeEvents(), (Events{"load 1", "iReadCardBas 1 3", "free 1", "load 1",
                                       "iReadCardBas 1 3", "free 1"}));
}

}  // namespace
}  // namespace tolvar::test
