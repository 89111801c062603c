// Hosts that read on threads with small stacks (a thread pool's, a runtime's
// worker): a direct and an HSM-assisted read on a 64 KiB thread read as on
// any other, and what a read takes of the caller's stack, measured by
// filling a stack of the test's own and finding how deep the read wrote,
// stays within what the header states.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

constexpr int kNeedsHsm = -24;  // an iReadCardBas code that calls for the HSM-assisted read
const std::string kStep1Record = "110000|ATR1|03|CIC1|IND|INI|OUTD|OI|SBZ9|";
const std::string kBasicRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
const std::string kReply = "<RETCODE>1</RETCODE><RESULT1>R1</RESULT1><RESULT2>R2</RESULT2><RETTEXT>OK</RETTEXT>";

constexpr std::size_t kSmallStack = 64 * 1024;
// The stack a read is measured on: far more than any read takes.
constexpr std::size_t kMeasuringStack = 1024 * 1024;
constexpr unsigned char kUntouched = 0xA5;
// What the header promises a call needs at most of the calling thread's
// stack; the sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif
constexpr std::size_t kStatedWorstCase = TOLVAR_READER_MAX_STACK_USE;

struct HostRead {
    Workstation* ws;
    int code = 1;
};

void* ReadOnHostThread(void* context) {
    auto* read = static_cast<HostRead*>(context);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);  // the host's, not on this stack
    read->code = read->ws->ReadCardInto(buffer.data());
    return nullptr;
}

// A read on a new thread with `attributes`; its code, or a note when the
// thread could not start.
int ReadOnThread(Workstation& ws, pthread_attr_t* attributes) {
    HostRead read{&ws};
    pthread_t thread{};
    if (pthread_create(&thread, attributes, ReadOnHostThread, &read) != 0) return 1;
    pthread_join(thread, nullptr);
    return read.code;
}

// The paths that go deepest: the direct read, the HSM-assisted read, and a
// service call that fails and has its fault reported.
enum class Path { Direct, HsmAssisted, ServiceRefused };
constexpr int kRefused = 28 - 40000;  // the service row, SOAP_TCP_ERROR

void PrintTo(Path path, std::ostream* os);

std::string PathName(Path path) {
    constexpr const char* kNames[] = {"Direct", "HsmAssisted", "ServiceRefused"};
    return kNames[static_cast<int>(path)];
}

void PrintTo(Path path, std::ostream* os) { *os << PathName(path); }

int ExpectedCode(Path path) { return path == Path::ServiceRefused ? kRefused : 0; }

class SmallStackTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        ws.InstallDrivers({1});
        if (GetParam() == Path::Direct) {
            ws.WriteConfig("0", "1");
            ws.SetAnswer(1, "iReadCardBas", 0, kBasicRecord);
            return;
        }
        ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
        ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
        ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
        const std::string endpoint = service.Endpoint();
        const std::size_t portAt = std::string("http://127.0.0.1:").size();
        const std::string port = endpoint.substr(portAt, endpoint.find('/', portAt) - portAt);
        ws.WriteConfig("1", "1", "localhost", GetParam() == Path::ServiceRefused ? "1" : port);
    }

    LoopbackServer service{{Answer(ReplyWith(kReply))}};
    Workstation ws;
};

TEST_P(SmallStackTest, ReadsOnA64KiBThread) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = ReadOnThread(ws, &attributes);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(code, ExpectedCode(GetParam()));
}

TEST_P(SmallStackTest, TakesNoMoreStackThanTheHeaderStates) {
    if (!kMeasured) GTEST_SKIP() << "the sanitizers' frames are not the library's";
    void* stack = mmap(nullptr, kMeasuringStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(stack, MAP_FAILED);
    std::memset(stack, kUntouched, kMeasuringStack);
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstack(&attributes, stack, kMeasuringStack), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = ReadOnThread(ws, &attributes);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    pthread_attr_destroy(&attributes);
    // The stack grows down: the lowest byte written is the deepest point.
    const auto* bytes = static_cast<const unsigned char*>(stack);
    std::size_t untouched = 0;
    while (untouched < kMeasuringStack && bytes[untouched] == kUntouched) ++untouched;
    munmap(stack, kMeasuringStack);
    const std::size_t used = kMeasuringStack - untouched;
    EXPECT_EQ(code, ExpectedCode(GetParam()));
    EXPECT_LE(used, kStatedWorstCase);
    std::printf("stack used by the read, with the thread's own start: %zu bytes\n", used);
}

INSTANTIATE_TEST_SUITE_P(Reads, SmallStackTest, ::testing::Values(Path::Direct, Path::HsmAssisted, Path::ServiceRefused),
                         [](const ::testing::TestParamInfo<Path>& info) { return PathName(info.param); });

}  // namespace
}  // namespace tolvar::test
