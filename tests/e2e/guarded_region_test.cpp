// The memory of the drivers' buffer, seen from the system's calls: the
// library makes one region at its first call and keeps it for the later ones,
// whichever entry points they run and however they end (a card read, a
// refusal, a failed service call, a thread the host cancels inside its
// driver), and gives it back when it is unloaded; a region the system cannot
// give ends the call out of memory before any driver is loaded, and the next
// call asks again. This program puts its own mmap, mprotect and munmap into
// the system-call table of the library's test build (POSIX).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "expect.h"
#include "library_system_calls.h"
#include "workstation.h"

#if defined(__SANITIZE_ADDRESS__)
// The cancelled thread's frames on the sanitizer's fake stacks, as in the
// host thread tests (google/sanitizers#1399).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_stack_use_after_return=1";
}
#endif

namespace {

std::mutex g_mappingsLock;
// The anonymous mappings made through mmap and not unmapped yet, and how many
// were made since the count was last taken.
std::vector<std::pair<void*, std::size_t>> g_mappings;
int g_mappingsMade = 0;
// The next call fails with ENOMEM, once.
bool g_failMmap = false;
bool g_failMprotect = false;

bool FailsNow(bool& armed) {
    if (!armed) return false;
    armed = false;
    errno = ENOMEM;
    return true;
}

// The library's mappings, counted on their way to the system's calls.
void* CountedMmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
    std::lock_guard<std::mutex> hold(g_mappingsLock);
    if (FailsNow(g_failMmap)) return MAP_FAILED;
    void* mapped = TOLVAR_SYSTEMS_OWN(mmap)(address, length, protection, flags, fd, offset);
    if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS)) {
        g_mappings.emplace_back(mapped, length);
        ++g_mappingsMade;
    }
    return mapped;
}

int FailableMprotect(void* address, std::size_t length, int protection) noexcept {
    {
        std::lock_guard<std::mutex> hold(g_mappingsLock);
        if (FailsNow(g_failMprotect)) return -1;
    }
    return TOLVAR_SYSTEMS_OWN(mprotect)(address, length, protection);
}

int CountedMunmap(void* address, std::size_t length) noexcept {
    std::lock_guard<std::mutex> hold(g_mappingsLock);
    for (auto i = g_mappings.begin(); i != g_mappings.end(); ++i) {
        if (i->first == address && i->second == length) {
            g_mappings.erase(i);
            break;
        }
    }
    return TOLVAR_SYSTEMS_OWN(munmap)(address, length);
}

}  // namespace

namespace tolvar::test {
namespace {

using namespace std::chrono_literals;

const std::string kRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
const std::string kStep1 = "q|atr|alg|cid|ind|ini|outd|outi|";

struct Mappings {
    std::size_t left;  // still mapped
    int made;          // since the last look
};

Mappings TakeMappings() {
    std::lock_guard<std::mutex> hold(g_mappingsLock);
    return {g_mappings.size(), std::exchange(g_mappingsMade, 0)};
}

class GuardedRegionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const SystemCallSetter set = LibrarySystemCallSetter(ws.LibraryPath().string());
        ASSERT_TRUE(set) << "not the library's test build";
        ASSERT_TRUE(set("mmap", TOLVAR_SYSTEM_CALL_OF(mmap, &CountedMmap)));
        ASSERT_TRUE(set("mprotect", TOLVAR_SYSTEM_CALL_OF(mprotect, &FailableMprotect)));
        ASSERT_TRUE(set("munmap", TOLVAR_SYSTEM_CALL_OF(munmap, &CountedMunmap)));
        ws.InstallDrivers({1, 2});
        ws.SetAnswer(1, "iReadCardBas", -11, "no reader");
        ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
        ws.WriteConfig("0", "2");
        TakeMappings();
    }
    Workstation ws;  // a copy of the library of its own, not called yet
};

// Either export that cannot have the region: out of memory, said in the
// trace, no driver loaded, nothing left mapped; the next call makes it.
TEST_F(GuardedRegionTest, ARegionTheSystemCannotGiveEndsTheCallOutOfMemory) {
    const std::string outOfMemory = FailureDocument(Gbk(L"内存不足"), -995);
    for (bool* armed : {&g_failMmap, &g_failMprotect}) {
        SCOPED_TRACE(armed == &g_failMmap ? "mmap fails" : "mprotect fails");
        *armed = true;
        SetEnvironment("TOLVAR_TRACE", "1");
        testing::internal::CaptureStderr();
        CardRead read = ws.ReadCard();
        const std::string trace = testing::internal::GetCapturedStderr();
        SetEnvironment("TOLVAR_TRACE", "");
        EXPECT_EQ(read.code, -995);
        EXPECT_EQ(read.document, outOfMemory);
        EXPECT_NE(trace.find(armed == &g_failMmap ? "tolvar: mmap(" : "tolvar: mprotect("), std::string::npos)
            << trace;
        EXPECT_NE(trace.find(": Cannot allocate memory"), std::string::npos) << trace;
        *armed = true;
        EXPECT_EQ(ws.TestConnect(), -995);
        EXPECT_EQ(ws.TakeEvents(), std::vector<std::string>{});
        EXPECT_EQ(TakeMappings().left, 0u);
    }
    EXPECT_EQ(ws.ReadCard().code, 0);
    EXPECT_EQ(TakeMappings().made, 1);
}

// One region for every call, whichever way each ends, given back at unload.
TEST_F(GuardedRegionTest, OneRegionServesEveryCallUntilTheLibraryIsUnloaded) {
    const struct {
        const char* name;
        std::string hsm;
        std::string search;
        int code;
        bool testConnect;
    } cases[] = {
        {"a card read", "0", "2", 0, false},
        {"the probe's read", "0", "0", 0, false},
        {"a presence test", "0", "0", 0, true},
        {"a driver that overran", "0", "1", -993, false},
        // Step1 done, the service's port closed.
        {"a failed service call", "1", "1", 28 - 40000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ws.WriteConfig(c.hsm, c.search, "127.0.0.1", "1");
        if (c.code == -993) ws.SetOverrun(1, "iReadCardBas", 64);
        if (c.hsm == "1") {
            ws.SetOverrun(1, "iReadCardBas", 0);
            ws.SetAnswer(1, "iReadCardBas", -2201);
            ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1);
        }
        testing::internal::CaptureStderr();  // the run time's fault report
        const int code = c.testConnect ? ws.TestConnect() : ws.ReadCard().code;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        Mappings mappings = TakeMappings();
        EXPECT_EQ(mappings.made, &c == cases ? 1 : 0);
        EXPECT_EQ(mappings.left, 1u);
    }
    ws.Unload();
    EXPECT_EQ(TakeMappings().left, 0u);
}

// The host cancels its thread while the driver waits for a card: the next
// call reads with the same region, and the unload gives it back.
TEST_F(GuardedRegionTest, AThreadCancelledInsideItsDriverLeavesTheRegionToTheNextCall) {
    ws.SetDelay(2, "iReadCardBas", 60 * 1000);
    testing::internal::CaptureStdout();
    pthread_t thread{};
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* workstation) -> void* {
                      std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
                      static_cast<Workstation*>(workstation)->ReadCardInto(buffer.data());
                      return nullptr;
                  },
                  &ws),
              0);
    EXPECT_TRUE(ws.WaitForEvent("iReadCardBas 2 3", 10s));
    pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(ws.TakeEvents(), (std::vector<std::string>{"load 2", "iReadCardBas 2 3", "free 2"}));
    EXPECT_EQ(TakeMappings().made, 1);
    ws.SetDelay(2, "iReadCardBas", 0);
    EXPECT_EQ(ws.ReadCard().code, 0);
    EXPECT_EQ(TakeMappings().made, 0);
    ws.Unload();
    EXPECT_EQ(TakeMappings().left, 0u);
}

}  // namespace
}  // namespace tolvar::test
