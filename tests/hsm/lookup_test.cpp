// The look-up of the HSM service's host name, end to end through the library
// (its test build, whose system-call table takes the name service), against a
// name service made slow on purpose (slow_lookup.h): it
// is bounded by the connect time-out, made once for both attempts, keeps the
// name in the request's Host header, and leaves nothing of the library
// running when the library is unloaded before a look-up it gave up on ends;
// in a child the host forked as well.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "slow_lookup.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kNeedsHsm = -24;  // an iReadCardBas code that calls for the HSM-assisted read
constexpr int kUnreachable = 28 - 40000;
const std::string kStep1Record = "110000|ATR1|03|CIC1|IND|INI|OUTD|OI|SBZ9|";
const std::string kBasicRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
const std::string kReply = "<RETCODE>1</RETCODE><RESULT1>R1</RESULT1><RESULT2>R2</RESULT2><RETTEXT>OK</RETTEXT>";

struct LookupCase {
    const char* name;
    const char* hostName;
    int code;
    milliseconds atLeast;
    milliseconds atMost;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LookupTest : public ::testing::TestWithParam<LookupCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(UseSlowLookUp(ws.LibraryPath().string()));
        ws.InstallDrivers({1});
        ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
        ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
        ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
    }

    // A read against the service under the host name; its code and time.
    struct Timed {
        int code;
        long long milliseconds;
    };
    Timed ReadAt(const std::string& hostName) {
        const std::string endpoint = service.Endpoint();
        const std::size_t portAt = std::string("http://127.0.0.1:").size();
        port = endpoint.substr(portAt, endpoint.find('/', portAt) - portAt);
        ws.WriteConfig("1", "1", hostName, port);
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        int code = ws.ReadCard().code;
        auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        errors = testing::internal::GetCapturedStderr();
        return {code, elapsed};
    }

    LoopbackServer service{{Answer(ReplyWith(kReply))}};
    Workstation ws;
    std::string port;
    std::string errors;  // the last read's fault reports
};

constexpr char kLookupRanOut[] = "the name look-up did not end within the connect time-out";

TEST_P(LookupTest, IsBoundedByTheConnectTimeOutAndMadeOnceForBothAttempts) {
    const LookupCase& c = GetParam();
    Timed read = ReadAt(c.hostName);
    EXPECT_EQ(read.code, c.code);
    EXPECT_GE(read.milliseconds, c.atLeast.count());
    EXPECT_LE(read.milliseconds, c.atMost.count());
    EXPECT_EQ(LookupsOf(c.hostName), 1);
    EXPECT_EQ(LookupFamilyOf(c.hostName), AF_INET);
    // Both attempts' reports say why: the one look-up ran out.
    EXPECT_EQ(Count(errors, kLookupRanOut), c.code == 0 ? 0 : 2) << errors;
    if (c.code == 0) {
        ASSERT_EQ(service.Requests().size(), 1u);
        EXPECT_NE(service.Requests()[0].find("\r\nHost: " + std::string(c.hostName) + ":" + port + "\r\n"),
                  std::string::npos);
    } else {
        EXPECT_EQ(service.Connections(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    NameServices, LookupTest,
    ::testing::Values(
        LookupCase{"AnsweringWithinTheBoundReads", "slow-500.test", 0, milliseconds(450), milliseconds(1900)},
        // Both attempts fail on the one look-up's end: 2 s, not 4.
        LookupCase{"NeverAnsweringFailsAsUnreachable", "never.test", kUnreachable, milliseconds(1900),
                   milliseconds(3500)},
        LookupCase{"AnsweringPastTheBoundFailsAsUnreachable", "slow-2600.test", kUnreachable, milliseconds(1900),
                   milliseconds(3500)}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// The look-up given up on ends after the library is gone: what runs then
// must be the system's own code, never the unloaded library's.
TEST_F(LookupTest, GivenUpOnEndsSafelyAfterTheLibraryIsUnloaded) {
    const int endedBefore = LookupsEnded();
    EXPECT_EQ(ReadAt("slow-2300.test").code, kUnreachable);
    ws.Unload();
    for (auto until = Clock::now() + std::chrono::seconds(5); LookupsEnded() == endedBefore && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(LookupsEnded(), endedBefore + 1);
    std::this_thread::sleep_for(milliseconds(100));  // whatever the answer set off has run by now
}

// A read while the look-up given up on by the one before still runs: both
// reads end as they should, and the late answer lands in what is still that
// look-up's own memory (the sanitized build sees a write into freed memory).
TEST_F(LookupTest, ASecondReadWhileAGivenUpLookUpStillRunsBehaves) {
    const int endedBefore = LookupsEnded();
    Timed late = ReadAt("slow-3500.test");
    EXPECT_EQ(late.code, kUnreachable);
    Timed answered = ReadAt("slow-502.test");
    EXPECT_EQ(answered.code, 0);
    EXPECT_GE(answered.milliseconds, 450);
    EXPECT_LE(answered.milliseconds, 1900);
    EXPECT_LT(LookupsEnded(), endedBefore + 2) << "the first look-up ended before the second read: no overlap";
    for (auto until = Clock::now() + std::chrono::seconds(5); LookupsEnded() < endedBefore + 2 && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(LookupsEnded(), endedBefore + 2);
    // A third read frees what the first left behind, now that it has ended.
    EXPECT_EQ(ReadAt("slow-0.test").code, 0);
}

std::atomic<int> g_signals{0};

void NoteSignal(int) { ++g_signals; }

// A signal the host's thread takes while it waits for the look-up (a timer
// without SA_RESTART) neither ends the wait early nor fails the read.
TEST_F(LookupTest, ASignalDuringTheLookUpDoesNotEndItEarly) {
    struct sigaction handler {}, previous{};
    handler.sa_handler = NoteSignal;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);
    const int signalsBefore = g_signals;
    const pthread_t reader = pthread_self();
    std::thread interrupter([reader] {
        std::this_thread::sleep_for(milliseconds(150));
        pthread_kill(reader, SIGUSR1);
    });
    Timed read = ReadAt("slow-501.test");
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(g_signals, signalsBefore + 1);
    EXPECT_EQ(read.code, 0) << errors;
    EXPECT_GE(read.milliseconds, 450);
    EXPECT_LE(read.milliseconds, 1900);
}

// A child the host forked looks up on a thread of the library's own too:
// bounded alike, once for both attempts, and a thread given up on returns
// safely after the library is unloaded.
// The child's findings come back as the bits of its exit status.
TEST_F(LookupTest, InAForkedChildIsBoundedAlikeAndEndsSafelyAfterUnload) {
    constexpr unsigned kChildWatchdogSeconds = 20;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        alarm(kChildWatchdogSeconds);
        int failed = 0;
        const int endedBefore = LookupsEnded();
        const int answeredBefore = LookupsOf("slow-500.test");
        const int lateBefore = LookupsOf("slow-2300.test");
        Timed answered = ReadAt("slow-500.test");
        if (answered.code != 0 || answered.milliseconds < 450 || answered.milliseconds > 1900) failed |= 1;
        Timed late = ReadAt("slow-2300.test");
        if (late.code != kUnreachable || late.milliseconds < 1900 || late.milliseconds > 3500) failed |= 2;
        if (LookupsOf("slow-500.test") != answeredBefore + 1 || LookupsOf("slow-2300.test") != lateBefore + 1)
            failed |= 4;
        if (LookupFamilyOf("slow-500.test") != AF_INET || LookupFamilyOf("slow-2300.test") != AF_INET) failed |= 16;
        ws.Unload();
        for (auto until = Clock::now() + std::chrono::seconds(5);
             LookupsEnded() < endedBefore + 2 && Clock::now() < until;)
            std::this_thread::sleep_for(milliseconds(20));
        if (LookupsEnded() != endedBefore + 2) failed |= 8;
        std::this_thread::sleep_for(milliseconds(100));  // the thread given up on has returned by now
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an answer within the bound; 2: one past it; 4: once a read; "
                                         "8: the late answer came; 16: IPv4 only";
}

// What the process holds: its address space (a look-up thread neither joined
// nor detached keeps its stack) and the heap in use (an answer not freed).
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

std::size_t HeapInUse() { return mallinfo2().uordblks; }

long AddressSpaceKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

// In a forked child every look-up runs on a thread of the library's own: a
// hundred of them leave the process's size as it was, the thread joined and
// the answer freed. The child's findings come back as the bits of its exit status.
TEST_F(LookupTest, InAForkedChildLookUpsLeaveTheProcessSizeFlat) {
    constexpr unsigned kChildWatchdogSeconds = 20;
    constexpr int kReads = 100;
    constexpr long kAddressSpaceRoomKiB = 4096;  // a thread's stack is 8 MiB
    // An answer is about 80 bytes, 8,000 for the reads; a buffer that grows
    // once on the way is no leak.
    constexpr long kHeapRoomBytes = 2048;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        alarm(kChildWatchdogSeconds);
        int failed = 0;
        // The first reads' lasting allocations (the run times' own) come
        // first; then what a read keeps without a look-up (an address as
        // the HostName) is the measure for one with it.
        struct Grown {
            long spaceKiB;
            long heapBytes;
        };
        auto readsGrow = [&](const char* hostName) {
            const long space = AddressSpaceKiB();
            const std::size_t heap = HeapInUse();
            for (int i = 0; i < kReads; ++i)
                if (ReadAt(hostName).code != 0) failed |= 1;
            return Grown{AddressSpaceKiB() - space,
                         static_cast<long>(HeapInUse()) - static_cast<long>(heap)};
        };
        readsGrow("127.0.0.1");
        readsGrow("slow-0.test");
        const Grown plain = readsGrow("127.0.0.1");
        const Grown lookedUp = readsGrow("slow-0.test");
        if (lookedUp.spaceKiB > plain.spaceKiB + kAddressSpaceRoomKiB) failed |= 2;
        // The sanitized run time keeps memory of its own per read: there the
        // leak check tells instead.
        if (__lsan_do_recoverable_leak_check ? __lsan_do_recoverable_leak_check() != 0
                                             : lookedUp.heapBytes > plain.heapBytes + kHeapRoomBytes)
            failed |= 4;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a read failed; 2: the address space grew; 4: the heap grew (or leaked)";
}

// A host thread cancelled while it waits for the look-up: the cancel acts
// once the look-up is over, and the library's thread is joined on the way
// out however long it takes to end. A thread neither joined nor detached
// keeps its stack (8 MiB) for good.
TEST_F(LookupTest, AHostThreadCancelledDuringTheLookUpLeavesNoThreadBehind) {
    constexpr int kCancels = 5;
    constexpr long kAddressSpaceRoomKiB = 4096;
    constexpr char kHostName[] = "slow-150-late-exit.test";
    const std::string endpoint = service.Endpoint();
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    ws.WriteConfig("1", "1", kHostName, endpoint.substr(portAt, endpoint.find('/', portAt) - portAt));
    auto cancelledRead = [this, &kHostName] {
        const int before = LookupsOf(kHostName);
        pthread_t host{};
        auto read = [](void* self) -> void* {
            std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
            static_cast<Workstation*>(self)->ReadCardInto(buffer.data());
            return nullptr;
        };
        if (pthread_create(&host, nullptr, read, &ws) != 0) return false;
        for (auto until = Clock::now() + std::chrono::seconds(5); LookupsOf(kHostName) == before && Clock::now() < until;)
            std::this_thread::sleep_for(milliseconds(5));
        pthread_cancel(host);
        void* result = nullptr;
        pthread_join(host, &result);
        return result == PTHREAD_CANCELED;
    };
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cancelledRead());  // the first look-up's lasting allocations come first
    const long space = AddressSpaceKiB();
    for (int i = 0; i < kCancels; ++i) EXPECT_TRUE(cancelledRead()) << "cancel " << i;
    const long grown = AddressSpaceKiB() - space;
    testing::internal::GetCapturedStdout();
    EXPECT_LE(grown, kAddressSpaceRoomKiB) << "KiB after " << kCancels << " cancelled reads";
    EXPECT_EQ(ws.ReadCard().code, 0);
}

// The look-up's thread cannot be made for want of memory (here: threads
// made without attributes take a stack larger than the system grants): the
// read ends out of memory, not as a service that cannot be reached, and the
// next read, with threads to be had again, reads.
TEST_F(LookupTest, AThreadThatCannotBeMadeEndsOutOfMemory) {
    constexpr std::size_t kUngrantableStack = std::size_t{1} << 46;  // 64 TiB
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, kUngrantableStack), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    const int lookupsBefore = LookupsOf("slow-0.test");
    Timed read = ReadAt("slow-0.test");
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_EQ(LookupsOf("slow-0.test"), lookupsBefore) << "the look-up's thread was made after all";
    EXPECT_EQ(read.code, -995) << errors;
    EXPECT_EQ(ReadAt("slow-0.test").code, 0);
}

}  // namespace
}  // namespace tolvar::test
