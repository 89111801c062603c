// A process with no file descriptor left: the configuration is there but
// cannot be opened, nor a driver loaded, which is no missing driver. The read ends -995 with the
// fixed document, and the next read, with descriptors back, reads as before.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "expect.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

// Holds every descriptor the process may still open, under a lowered limit,
// and gives them back (and the limit) when it goes.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        constexpr rlim_t kFewDescriptors = 64;
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kFewDescriptors);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~NoDescriptorLeft() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(ResourceShortageTest, NoDescriptorForTheConfigurationEndsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors of their own; the same path
    // runs under them through tolvar-read with a failing open (tool_tests).
    GTEST_SKIP() << "no descriptor left for the sanitizers";
#endif
    Workstation ws;
    ws.InstallDrivers({1, 2, 3, 4});
    ws.WriteConfig("0", "0");
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    int code = 0;
    {
        NoDescriptorLeft exhausted;
        code = ws.ReadCardInto(buffer.data());
    }
    EXPECT_EQ(code, -995);
    EXPECT_EQ(std::string(buffer.data()), FailureDocument(Gbk(L"内存不足"), -995));
    EXPECT_EQ(ws.ReadCardInto(buffer.data()), -997);
}

// A driver the loader has no descriptor to open is no missing driver either:
// the presence test, which reads no configuration, ends -995, not -998.
TEST(ResourceShortageTest, NoDescriptorForADriverEndsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "no descriptor left for the sanitizers";  // tool_tests fail the load instead
#endif
    Workstation ws;
    ws.InstallDrivers({1, 2, 3, 4});
    int code = 0;
    {
        NoDescriptorLeft exhausted;
        code = ws.TestConnect();
    }
    EXPECT_EQ(code, -995);
    EXPECT_EQ(ws.TestConnect(), -997);
}

}  // namespace
}  // namespace tolvar::test
