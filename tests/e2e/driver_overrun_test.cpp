// A driver that writes past its 1,024-byte buffer: the library refuses its
// text and its code, names the driver, and the host's stack is untouched (no
// abort by the stack protector, no jump to an address the driver wrote). One
// that writes past the slack behind the buffer faults there, in the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expect.h"
#include "workstation.h"
#if !defined(_WIN32)
#include "driver_fault.h"
#endif

namespace tolvar::test {
namespace {

const std::string kRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
const std::string kStep1 = "q|atr|alg|cid|ind|ini|outd|outi|";

std::string Refusal(int slot) {
    return FailureDocument(Gbk(L"读卡动态库返回数据越界：") + DriverFileName(slot), -993);
}

struct Traced {
    CardRead read;
    std::string errors;
};

Traced ReadTraced(Workstation& ws) {
    SetEnvironment("TOLVAR_TRACE", "1");
    testing::internal::CaptureStderr();
    Traced traced{ws.ReadCard(), {}};
    traced.errors = testing::internal::GetCapturedStderr();
    SetEnvironment("TOLVAR_TRACE", "");
    return traced;
}

class DriverOverrunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws.InstallDrivers({1, 2, 3, 4});
        for (int slot : {1, 2, 3, 4}) ws.SetAnswer(slot, "iReadCardBas", -11, "no reader");
    }
    Workstation ws;
};

// Just past the buffer (the NUL of a 1,024-byte text), a little and much
// further: whatever the driver answered, success included, the read is refused.
TEST_F(DriverOverrunTest, ARecordThatRanPastItsBufferIsRefused) {
    ws.WriteConfig("0", "2");
    for (int bytes : {1, 64, 2048}) {
        SCOPED_TRACE(bytes);
        ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
        ws.SetOverrun(2, "iReadCardBas", bytes);
        Traced traced = ReadTraced(ws);
        EXPECT_EQ(traced.read.code, -993);
        EXPECT_EQ(traced.read.document, Refusal(2));
        EXPECT_EQ(traced.errors, "tolvar: " + DriverFileName(2) +
                                     " iReadCardBas wrote past its 1024-byte buffer: its text is refused\n");
    }
}

// The probe stops at a driver that overran, even one that says "no reader".
TEST_F(DriverOverrunTest, TheProbeStopsAtADriverThatOverran) {
    ws.WriteConfig("0", "0");
    ws.SetOverrun(1, "iReadCardBas", 64);
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -993);
    EXPECT_EQ(read.document, Refusal(1));
    EXPECT_EQ(ws.TestConnect(), -993);
}

// A text of exactly 1,024 bytes and no NUL stays within the buffer: read as
// it always was, the whole buffer and nothing after it.
TEST_F(DriverOverrunTest, AFullBufferWithoutNulIsNoOverrun) {
    ws.WriteConfig("0", "2");
    const std::string text(1024, 'x');
    ws.SetAnswer(2, "iReadCardBas", 7, text);
    Traced traced = ReadTraced(ws);
    EXPECT_EQ(traced.read.code, 7);
    EXPECT_EQ(traced.read.document, FailureDocument(text, 7));
    EXPECT_EQ(traced.errors, "");
    EXPECT_EQ(ws.TestConnect(), 0);
}

TEST_F(DriverOverrunTest, AFirstStepThatOverranIsRefusedBeforeTheService) {
    ws.WriteConfig("1", "3", "127.0.0.1", "1");
    ws.SetAnswer(3, "iReadCardBas", -2201);
    ws.SetAnswer(3, "iReadCardBas_HSM_Step1", 0, kStep1);
    ws.SetOverrun(3, "iReadCardBas_HSM_Step1", 64);
    Traced traced = ReadTraced(ws);
    EXPECT_EQ(traced.read.code, -993);
    EXPECT_EQ(traced.read.document, Refusal(3));
    EXPECT_EQ(traced.errors, "tolvar: " + DriverFileName(3) +
                                 " iReadCardBas_HSM_Step1 wrote past its 1024-byte buffer: its text is refused\n");
    // Six configuration lines and nothing of a service call.
    EXPECT_EQ(std::count(traced.read.console.begin(), traced.read.console.end(), '\n'), 6);
}

#if !defined(_WIN32)
// Further than the slack, from its first byte on: the write faults at once,
// inside the driver, on the no-access page after the slack, and reaches
// neither the library's stack nor the host's (where the stack protector
// would end the process, or a return would jump to an address the driver
// wrote), whichever entry point writes it.
TEST_F(DriverOverrunTest, AWritePastTheSlackFaultsInsideTheDriver) {
    const struct {
        const char* entryPoint;
        int slot;
        bool testConnect;
    } cases[] = {{"iReadCardBas", 2, false}, {"iReadCardBas", 1, true}, {"iReadCardBas_HSM_Step1", 3, false}};
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    ws.SetAnswer(3, "iReadCardBas", -2201);
    ws.SetAnswer(3, "iReadCardBas_HSM_Step1", 0, kStep1);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    for (const auto& c : cases) {
        ws.WriteConfig("1", std::to_string(c.slot), "127.0.0.1", "1");
        for (int bytes : {3073, 3200, 4096, 65536}) {
            SCOPED_TRACE(std::string(c.entryPoint) + " of slot " + std::to_string(c.slot) + ", " +
                         std::to_string(bytes) + " bytes past its buffer");
            ws.SetOverrun(c.slot, c.entryPoint, bytes);
            EXPECT_EXIT(
                {
                    TellFaultsInDrivers();
                    if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(2);  // the configuration's lines
                    c.testConnect ? ws.TestConnect() : ws.ReadCardInto(buffer.data());
                    std::_Exit(0);
                },
                testing::KilledBySignal(SIGSEGV), kFaultInADriver);
        }
        ws.SetOverrun(c.slot, c.entryPoint, 0);
    }
}
#endif

}  // namespace
}  // namespace tolvar::test
