// Running out of memory at any allocation of a card read, operator new's or
// the C library's (the dynamic loader's, iconv's, stdio's), ends the read
// with -995 and the fixed document, or the read gets through unharmed. This
// program puts its own malloc in front of the C library's, so that the n-th
// allocation of a call fails. The driver's own allocations are left alone:
// what a driver answers when it runs out is the driver's code, which the
// library passes on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "expect.h"
#include "simulated_hsm_service.h"
#include "workstation.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
}

namespace {

// Allocations left before the next one fails; negative: no failure armed.
long g_allocationsLeft = -1;
bool g_failed = false;
// Whether memory stays gone after the failure until the call returns, as it
// does in a process that has run out, rather than coming back at once.
bool g_staysGone = false;
bool g_gone = false;
// When not 0: the first allocation of at least this many bytes fails, once.
std::size_t g_failFrom = 0;

constexpr char kDriverFileMark[] = "/SSCardDriver_";

// True when a driver's code is on the stack of this allocation.
bool ForADriver() {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, kDriverFileMark)) return true;
    }
    return false;
}

bool FailsNow() {
    if ((!g_gone && g_allocationsLeft < 0) || ForADriver()) return false;
    if (!g_gone && g_allocationsLeft-- > 0) return false;
    g_allocationsLeft = -1;  // one failure per call, then memory comes back
    g_gone = g_staysGone;    // unless it stays gone
    g_failed = true;
    errno = ENOMEM;
    return true;
}

}  // namespace

namespace {

bool LargeFailsNow(std::size_t size) {
    if (g_failFrom == 0 || size < g_failFrom) return false;
    g_failFrom = 0;
    g_failed = true;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    return LargeFailsNow(size) || FailsNow() ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    return FailsNow() ? nullptr : __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) { return FailsNow() ? nullptr : __libc_realloc(p, size); }
extern "C" void free(void* p) { __libc_free(p); }

namespace tolvar::test {
namespace {

// The library's console lines, one set per call of the sweep, go nowhere.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// Fails the first, second, ... allocation of the call in turn until the
// call gets through without a failure; every ending is -995 with its fixed
// document or the unharmed read. With `staysGone`, every allocation after
// the failed one fails too, until the call returns.
// `call` makes the call alone; `document` then takes what it wrote, with
// allocations no longer failing.
template <typename Call, typename Document>
void SweepAllocationFailures(Call call, Document document, int expectedCode, const std::string& expectedDocument,
                             bool staysGone = false) {
    const std::string outOfMemory = FailureDocument(Gbk(L"内存不足"), -995);
    constexpr long kMostAllocations = 20000;  // a bound on the sweep's time
    for (long failAt = 0;; ++failAt) {
        int code = 0;
        {
            QuietStdout quiet;
            g_failed = false;
            g_staysGone = staysGone;
            g_allocationsLeft = failAt;
            code = call();
            g_allocationsLeft = -1;
            g_gone = false;
        }
        const std::string written = document();
        if (!g_failed) {
            EXPECT_GT(failAt, 3) << "the library's allocations did not go through this malloc";
            EXPECT_EQ(code, expectedCode);
            EXPECT_EQ(written, expectedDocument);
            break;
        }
        if (code == -995) {
            // TestConnect writes no document.
            ASSERT_EQ(written, expectedDocument.empty() ? expectedDocument : outOfMemory) << "allocation " << failAt;
        } else {
            ASSERT_EQ(code, expectedCode) << "allocation " << failAt;
            ASSERT_EQ(written, expectedDocument) << "allocation " << failAt;
        }
        ASSERT_LT(failAt, kMostAllocations) << "the call never got through";
    }
}

// backtrace() loads its unwinder at its first call: not inside a sweep.
class MallocFailureTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        void* frame[1];
        backtrace(frame, 1);
    }

    // One card read with every allocation granted gives the code and the
    // document that every read of the sweep must end with, unless it ends
    // -995; the document is returned, the code kept in expectedCode_.
    std::string SweepCardRead(Workstation& ws, bool staysGone = false) {
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
        {
            QuietStdout quiet;
            expectedCode_ = ws.ReadCardInto(buffer.data());
        }
        const std::string expected = buffer.data();
        SweepAllocationFailures([&] { return ws.ReadCardInto(buffer.data()); },
                                [&] { return std::string(buffer.data()); }, expectedCode_, expected, staysGone);
        return expected;
    }

    int expectedCode_ = 0;
};

TEST_F(MallocFailureTest, EveryAllocationOfADirectReadCanFail) {
    Workstation ws;
    ws.InstallDrivers({1});
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, "110105|ID|SS|C|\xD5\xC5\xC8\xFD|1|A|V|20200101|20300101|P|T|");
    const std::string expected = SweepCardRead(ws);
    EXPECT_EQ(expectedCode_, 0) << expected;
}

// A configuration with a byte-order mark is converted to GBK first, through
// the C library's converters and their allocations.
TEST_F(MallocFailureTest, EveryAllocationOfAReadOfAUtf16ConfigurationCanFail) {
    Workstation ws;
    ws.InstallDrivers({1});
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("[Server]\r\nHSM=0\r\n[device]\r\nsearch=1\r\n")) utf16 += std::string{c, '\0'};
    ws.WriteConfigText(utf16);
    ws.SetAnswer(1, "iReadCardBas", -11, "no reader");
    const std::string expected = SweepCardRead(ws);
    EXPECT_EQ(expectedCode_, -11) << expected;
}

// The SOAP session of an HSM-assisted read, with its 64 KiB buffer, is
// allocated: when that allocation fails the read ends out of memory.
TEST_F(MallocFailureTest, AnHsmSessionThatCannotBeAllocatedEndsOutOfMemory) {
    Workstation ws;
    ws.InstallDrivers({1});
    ws.WriteConfig("1", "1", "127.0.0.1", "1");
    ws.SetAnswer(1, "iReadCardBas", -24, "needs the HSM");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, "110000|ATR1|03|CIC1|IND|INI|OUTD|OI|SBZ9|");
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    int code = 0;
    {
        QuietStdout quiet;
        g_failed = false;
        g_failFrom = 64 * 1024;
        code = ws.ReadCardInto(buffer.data());
        g_failFrom = 0;
    }
    EXPECT_TRUE(g_failed) << "no allocation of the session's size";
    EXPECT_EQ(code, -995);
    EXPECT_EQ(std::string(buffer.data()), FailureDocument(Gbk(L"内存不足"), -995));
}

// Every ending of an HSM-assisted read, each allocation failed in turn: the
// run time's fault handling, its parsing of the reply and of a Fault, and the
// documents after them. The service is tolvar-hsm-sim, a process of its own,
// so that its allocations are not this program's.
struct HsmSweepCase {
    const char* name;
    const char* script;  // nullptr: nothing listens at the service's port
    int code;
};

void PrintTo(const HsmSweepCase& c, std::ostream* os) { *os << c.name; }

class HsmAllocationSweepTest : public MallocFailureTest, public testing::WithParamInterface<HsmSweepCase> {};

TEST_P(HsmAllocationSweepTest, EveryAllocationOfTheReadCanFail) {
    const HsmSweepCase& c = GetParam();
    Workstation ws;
    ws.InstallDrivers({1});
    ws.SetAnswer(1, "iReadCardBas", -24, "needs the HSM");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, "110000|ATR1|03|CIC1|IND|INI|OUTD|OI|SBZ9|");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|P9|T10|");
    // Served for as long as the sweep's reads keep coming; gone soon after.
    constexpr int kMostRequests = 1000000;
    constexpr int kIdleExitSeconds = 3;
    std::unique_ptr<SimulatedHsmService> service;
    if (c.script) service = std::make_unique<SimulatedHsmService>(ws.dir(), c.script, kMostRequests, kIdleExitSeconds);
    ws.WriteConfig("1", "1", "127.0.0.1", service ? service->port() : "1");
    // Memory that comes back at once lets the second attempt at the service
    // through; memory that stays gone reaches every allocation of the call.
    for (bool staysGone : {false, true}) {
        const std::string expected = SweepCardRead(ws, staysGone);
        EXPECT_EQ(expectedCode_, c.code) << expected;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, HsmAllocationSweepTest,
    testing::Values(
        HsmSweepCase{"NothingListens", nullptr, 28 - 40000},  // SOAP_TCP_ERROR
        HsmSweepCase{"Read", "reply <RETCODE>1</RETCODE><RESULT1>R1</RESULT1><RESULT2>R2</RESULT2>"
                             "<RETTEXT>OK</RETTEXT>\n", 0},
        HsmSweepCase{"ServiceRefuses", "reply <RETCODE>7</RETCODE><RETTEXT>no key</RETTEXT>\n", 7 - 30000},
        HsmSweepCase{"Fault", "fault server busy\n", 2 - 40000}),  // SOAP_SVR_FAULT
    [](const testing::TestParamInfo<HsmSweepCase>& info) { return std::string(info.param.name); });

TEST_F(MallocFailureTest, EveryAllocationOfTheProbeCanFail) {
    Workstation ws;
    ws.InstallDrivers({1, 2, 3, 4});
    SweepAllocationFailures([&] { return ws.TestConnect(); }, [] { return std::string(); }, -997, "");
}

}  // namespace
}  // namespace tolvar::test
