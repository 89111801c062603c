// Running out of memory at any allocation of a card read ends it with -995
// and the fixed document, never with an exception in the host. This program
// replaces the global allocator so that the n-th allocation of a call fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "expect.h"
#include "workstation.h"

namespace {

// Allocations left before the next one fails; negative: no failure armed.
long g_allocationsLeft = -1;
bool g_failed = false;

void* Allocate(std::size_t size) {
    if (g_allocationsLeft == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    if (g_allocationsLeft > 0) --g_allocationsLeft;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tolvar::test {
namespace {

// Fails the first, second, ... allocation of the call in turn until the
// call gets through without a failure, and checks every ending.
void SweepAllocationFailures(Workstation& ws, int expectedCode, const std::string& expectedDocument) {
    const std::string outOfMemory = FailureDocument(Gbk(L"内存不足"), -995);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    testing::internal::CaptureStdout();
    for (long failAt = 0;; ++failAt) {
        g_failed = false;
        g_allocationsLeft = failAt;
        int code = ws.ReadCardInto(buffer.data());
        g_allocationsLeft = -1;
        if (!g_failed) {
            // The library's allocations did go through this allocator.
            EXPECT_GT(failAt, 3);
            EXPECT_EQ(code, expectedCode);
            EXPECT_EQ(std::string(buffer.data()), expectedDocument);
            break;
        }
        ASSERT_EQ(code, -995) << "allocation " << failAt;
        ASSERT_EQ(std::string(buffer.data()), outOfMemory) << "allocation " << failAt;
        ASSERT_LT(failAt, 10000) << "the call never got through";
    }
    testing::internal::GetCapturedStdout();
}

TEST(OutOfMemoryTest, EveryAllocationOfAMissingConfigurationReadCanFail) {
    Workstation ws;
    SweepAllocationFailures(ws, -999, FailureDocument(Gbk(L"加载hsmconfig.ini失败"), -999));
}

TEST(OutOfMemoryTest, EveryAllocationOfAnUnknownSlotReadCanFail) {
    Workstation ws;
    ws.WriteConfig("0", "5");
    SweepAllocationFailures(ws, -998, FailureDocument(Gbk(L"加载读卡动态库失败"), -998));
}

}  // namespace
}  // namespace tolvar::test
