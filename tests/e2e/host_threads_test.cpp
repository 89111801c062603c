// A host that cancels its threads and forks children (POSIX). A thread
// cancelled inside a read ends as cancelled, with the call's lock, driver and
// files let go, and the host reads again; a child forked while another thread
// is inside a read can read at once (or, caught in that thread's driver load,
// fails at once); a child forked after the library was unloaded runs nothing
// of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "workstation.h"

#if defined(__SANITIZE_ADDRESS__)
// A thread cancelled in a wait unwinds frames whose stack the sanitizer has
// not unpoisoned, and its own bookkeeping on the way then takes them for an
// overflow (google/sanitizers#1399, by the layout of the frames). With
// frames kept on its fake stacks, the locals are off the thread's stack.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace tolvar::test {
namespace {

using Events = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
const std::string kStep1Record = "110000|ATR1|03|CIC1|IND|INI|OUTD|OUTI|SBZ9|";
// Far longer than any test waits: the thread is cancelled long before.
constexpr int kStuckDriverMs = 60 * 1000;
constexpr auto kReachBound = 10s;
// A child that is not done by then hangs: SIGALRM ends it.
constexpr unsigned kChildWatchdogSeconds = 20;

// A loopback listener that takes connections and never answers.
class SilentService {
public:
    SilentService() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentService() {
        if (connection_ >= 0) close(connection_);
        close(listener_);
    }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;

    std::string Port() const { return std::to_string(port_); }

    // Accepts the call's connection and waits for its request to arrive:
    // the caller then waits for a reply. False when none came in time.
    bool TakeRequest() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10 * 1000) != 1) return false;
        connection_ = accept(listener_, nullptr, nullptr);
        pollfd request{connection_, POLLIN, 0};
        return connection_ >= 0 && poll(&request, 1, 10 * 1000) == 1;
    }
    // Lets go of the accepted connection (its descriptor is the test's own).
    void Hang() {
        if (connection_ >= 0) close(connection_);
        connection_ = -1;
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = -1;
};

// A loopback listener whose queue is full: a connection to it waits in the
// making (the system drops its handshakes) until the caller gives up.
class FullService {
public:
    FullService() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Connections that fill the queue, never accepted.
        for (int& filler : fillers_) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), length);
        }
    }
    ~FullService() {
        for (int filler : fillers_) close(filler);
        close(listener_);
    }
    FullService(const FullService&) = delete;
    FullService& operator=(const FullService&) = delete;

    std::string Port() const { return std::to_string(port_); }

    // True once a connection to the port is waiting for its handshake
    // beyond the test's own (the kernel's table, state SYN_SENT).
    bool ConnectionWaits() const {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X ", port_);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            int waiting = 0;
            if (std::FILE* table = std::fopen("/proc/net/tcp", "r")) {
                char line[512];
                while (std::fgets(line, sizeof line, table)) {
                    char local[64], remote[64], state[8];
                    if (std::sscanf(line, "%*d: %63s %63s %7s", local, remote, state) == 3 &&
                        std::string(remote + std::string(remote).find(':')) + " " == port &&
                        std::string(state) == "02")
                        ++waiting;
                }
                std::fclose(table);
            }
            if (waiting > kFillers - kQueued) return true;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    static constexpr int kFillers = 3;
    static constexpr int kQueued = 1;  // what a queue of 0 still holds
    int listener_ = -1;
    int port_ = -1;
    int fillers_[kFillers] = {-1, -1, -1};
};

// What a cancelled read can be waiting on besides a driver.
struct Stalls {
    SilentService service;
    FullService fullService;
};

// The process's open descriptors: the library closes what the cancelled
// call opened (the service connection) on the way out.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A host thread of its own making, so that it can be cancelled and joined.
struct HostThread {
    Workstation* ws;
    int code = 1;
    pthread_t thread{};

    bool Start() {
        return pthread_create(
                   &thread, nullptr,
                   [](void* self) -> void* {
                       auto* host = static_cast<HostThread*>(self);
                       std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
                       host->code = host->ws->ReadCardInto(buffer.data());
                       return nullptr;
                   },
                   this) == 0;
    }
    void* Join() {
        void* result = nullptr;
        pthread_join(thread, &result);
        return result;
    }
};

struct CancelCase {
    const char* name;
    // Sets the workstation up for a read that waits; returns the drivers'
    // last event before the wait, "" when the read waits before any.
    std::function<std::string(Workstation&, Stalls&)> setUp;
    // After that event: true once the read is in its wait.
    std::function<bool(Stalls&)> reached;
    Events events;  // the drivers' events of the cancelled read
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelTest : public ::testing::TestWithParam<CancelCase> {
protected:
    void SetUp() override { ws.InstallDrivers({1}); }
    Workstation ws;
    Stalls stalls;
};

TEST_P(CancelTest, TheThreadEndsCancelledAndTheHostReadsAgain) {
    const CancelCase& c = GetParam();
    const std::size_t descriptors = OpenDescriptors();
    const std::string lastEvent = c.setUp(ws, stalls);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    HostThread host{&ws};
    ASSERT_TRUE(host.Start());
    if (!lastEvent.empty()) {
        EXPECT_TRUE(ws.WaitForEvent(lastEvent, kReachBound));
    }
    EXPECT_TRUE(c.reached(stalls));
    pthread_cancel(host.thread);
    EXPECT_EQ(host.Join(), PTHREAD_CANCELED);
    stalls.service.Hang();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ws.TakeEvents(), c.events);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // The lock is free and the driver loads afresh.
    ws.WriteConfig("0", "1");
    ws.SetDelay(1, "iReadCardBas", 0);
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0) << read.document;
    EXPECT_EQ(ws.TestConnect(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CancelTest,
    ::testing::Values(
        CancelCase{"InADriverCall",
                   [](Workstation& ws, Stalls&) {
                       ws.WriteConfig("0", "1");
                       ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
                       ws.SetDelay(1, "iReadCardBas", kStuckDriverMs);
                       return std::string("iReadCardBas 1 3");
                   },
                   [](Stalls&) { return true; },
                   {"load 1", "iReadCardBas 1 3", "free 1"}},
        CancelCase{"InTheServiceWait",
                   [](Workstation& ws, Stalls& stalls) {
                       ws.WriteConfig("1", "1", "127.0.0.1", stalls.service.Port());
                       ws.SetAnswer(1, "iReadCardBas", -24, "needs the HSM");
                       ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
                       return std::string("iReadCardBas_HSM_Step1 1 3");
                   },
                   [](Stalls& stalls) { return stalls.service.TakeRequest(); },
                   {"load 1", "iReadCardBas 1 3", "iReadCardBas_HSM_Step1 1 3", "free 1"}},
        // The connection is the library's from its first moment: a
        // cancel while it is being made closes it.
        CancelCase{"InTheConnectWait",
                   [](Workstation& ws, Stalls& stalls) {
                       ws.WriteConfig("1", "1", "127.0.0.1", stalls.fullService.Port());
                       ws.SetAnswer(1, "iReadCardBas", -24, "needs the HSM");
                       ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
                       return std::string("iReadCardBas_HSM_Step1 1 3");
                   },
                   [](Stalls& stalls) { return stalls.fullService.ConnectionWaits(); },
                   {"load 1", "iReadCardBas 1 3", "iReadCardBas_HSM_Step1 1 3", "free 1"}}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// A driver that holds cancellation off while it talks to its device returns
// with the host's cancel pending. The library lets its drivers go with
// cancellation held off too, so the cancel acts at the next cancellation
// point (in the library, or the host's own after the call) instead of in the
// driver's unload inside a destructor, which would end the process.
struct PendingCancelCase {
    const char* name;
    std::function<void(Workstation&)> setUp;
    bool testConnect;  // else a card read
    bool withoutHome;  // HOME and XDG_CONFIG_HOME unset: no list file is opened after the driver
};
void PrintTo(const PendingCancelCase& c, std::ostream* os) { *os << c.name; }

class PendingCancelTest : public ::testing::TestWithParam<PendingCancelCase> {};

// The environment variable unset for the test's span, and put back.
class Unset {
public:
    explicit Unset(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value, had_ = true;
        unsetenv(name);
    }
    ~Unset() {
        if (had_) setenv(name_, saved_.c_str(), 1);
    }
    Unset(const Unset&) = delete;
    Unset& operator=(const Unset&) = delete;

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

TEST_P(PendingCancelTest, TheThreadEndsCancelledAndTheNextCallWorks) {
    const PendingCancelCase& c = GetParam();
    Workstation ws;
    ws.InstallDrivers({1, 2});
    c.setUp(ws);
    std::optional<Unset> home, config;
    if (c.withoutHome) home.emplace("HOME"), config.emplace("XDG_CONFIG_HOME");
    struct Host {
        Workstation* ws;
        bool testConnect;
        pthread_t thread{};
    } host{&ws, c.testConnect};
    testing::internal::CaptureStdout();
    ASSERT_EQ(pthread_create(
                  &host.thread, nullptr,
                  [](void* self) -> void* {
                      auto* h = static_cast<Host*>(self);
                      std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
                      if (h->testConnect)
                          h->ws->TestConnect();
                      else
                          h->ws->ReadCardInto(buffer.data());
                      pthread_testcancel();  // the host's own cancellation point after the call
                      return nullptr;
                  },
                  &host),
              0);
    EXPECT_TRUE(ws.WaitForEvent("iReadCardBas 1 3", kReachBound));
    pthread_cancel(host.thread);
    void* result = nullptr;
    pthread_join(host.thread, &result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, PTHREAD_CANCELED);
    ws.TakeEvents();

    ws.SetCancelHeld(1, "iReadCardBas", false);
    ws.SetDelay(1, "iReadCardBas", 0);
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    ws.WriteConfig("0", "1");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0) << read.document;
    EXPECT_EQ(ws.TestConnect(), 0);
}

void HoldCancelInSlot1(Workstation& ws, int code) {
    ws.SetAnswer(1, "iReadCardBas", code, code == 0 ? kRecord : "no reader");
    ws.SetDelay(1, "iReadCardBas", 300);
    ws.SetCancelHeld(1, "iReadCardBas");
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
}

INSTANTIATE_TEST_SUITE_P(
    DriverReturns, PendingCancelTest,
    ::testing::Values(
        PendingCancelCase{"FromTestConnect", [](Workstation& ws) { HoldCancelInSlot1(ws, 0); }, true, false},
        PendingCancelCase{"FromAProbedSlotWithoutReader",
                          [](Workstation& ws) {
                              ws.WriteConfig("0", "0");
                              HoldCancelInSlot1(ws, -11);
                          },
                          false, false},
        PendingCancelCase{"FromADirectReadWithoutHome",
                          [](Workstation& ws) {
                              ws.WriteConfig("0", "1");
                              HoldCancelInSlot1(ws, 0);
                          },
                          false, true}),
    [](const ::testing::TestParamInfo<PendingCancelCase>& info) { return std::string(info.param.name); });

// Threads that read in a loop take turns: each gets its reads, none waits
// while the others read thousands of times. A plain mutex lets the thread
// that lets go take it straight back.
TEST(FairnessTest, EveryThreadReadingInALoopGetsItsShare) {
    constexpr int kThreads = 8;
    constexpr auto kSpan = 2s;
    Workstation ws;
    ws.InstallDrivers({1});
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    // A driver that takes its time: the thread that lets go is running and
    // back first, while a waiter is still being woken.
    ws.SetDelay(1, "iReadCardBas", 2);
    testing::internal::CaptureStdout();
    std::vector<int> reads(kThreads, 0);
    std::vector<std::thread> threads;
    const auto until = std::chrono::steady_clock::now() + kSpan;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ws, &reads, t, until] {
            std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
            while (std::chrono::steady_clock::now() < until)
                if (ws.ReadCardInto(buffer.data()) == 0) ++reads[t];
        });
    }
    for (std::thread& thread : threads) thread.join();
    testing::internal::GetCapturedStdout();
    int total = 0;
    for (int count : reads) total += count;
    ASSERT_GT(total, kThreads * 10) << "too few reads to judge";
    // Generous: a tenth of an equal share (first come first served gives
    // each about the same).
    for (int t = 0; t < kThreads; ++t)
        EXPECT_GE(reads[t] * kThreads * 10, total) << "thread " << t << ": " << reads[t] << " of " << total;
}

// A thread cancelled while it waits for another's call gives up its place:
// the call after it is not handed to a thread that is gone.
TEST(FairnessTest, AThreadCancelledWhileWaitingForTheLockGivesUpItsPlace) {
    Workstation ws;
    ws.InstallDrivers({1});
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    ws.SetDelay(1, "iReadCardBas", 500);
    testing::internal::CaptureStdout();
    HostThread holder{&ws};
    HostThread waiter{&ws};
    ASSERT_TRUE(holder.Start());
    EXPECT_TRUE(ws.WaitForEvent("iReadCardBas 1 3", kReachBound));
    ASSERT_TRUE(waiter.Start());
    std::this_thread::sleep_for(100ms);  // the waiter is in the queue by now
    pthread_cancel(waiter.thread);
    EXPECT_EQ(waiter.Join(), PTHREAD_CANCELED);
    holder.Join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(holder.code, 0);
    ws.SetDelay(1, "iReadCardBas", 0);
    EXPECT_EQ(ws.ReadCard().code, 0);
}

// The child's read under a watchdog: its exit status (0 when the read ended
// with `expected`), or the signal that ended it (SIGALRM: it hung).
std::string ReadInChild(Workstation& ws, int expected = 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        alarm(kChildWatchdogSeconds);
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
        _exit(ws.ReadCardInto(buffer.data()) == expected ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(ForkTest, AChildForkedWhileAnotherThreadReadsReadsAtOnce) {
    Workstation ws;
    ws.InstallDrivers({1});
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    ws.SetDelay(1, "iReadCardBas", 1000);
    testing::internal::CaptureStdout();
    HostThread host{&ws};
    ASSERT_TRUE(host.Start());
    EXPECT_TRUE(ws.WaitForEvent("iReadCardBas 1 3", kReachBound));
    // The other thread is inside the driver, holding the call lock.
    EXPECT_EQ(ReadInChild(ws), "exit 0");
    host.Join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.code, 0);
    // The parent's lock was left as it was: it reads as before.
    ws.SetDelay(1, "iReadCardBas", 0);
    EXPECT_EQ(ws.ReadCard().code, 0);
}

// A child forked while another thread is inside the system's loader for a
// driver (here it waits to open the driver's own library, a FIFO) gets the
// loader half way through that load: a load of its own would hang or end the
// child. Its read fails at once instead.
TEST(ForkTest, AChildForkedWhileAnotherThreadLoadsADriverLoadsNone) {
    Workstation ws;
    const std::filesystem::path dependency = ws.dir() / TOLVAR_DEPENDENCY_BESIDE;
    std::filesystem::copy_file(TOLVAR_DEPENDENCY_BESIDE_DRIVER, ws.dir() / DriverFileName(1));
    ASSERT_EQ(mkfifo(dependency.c_str(), 0600), 0);
    ws.WriteConfig("0", "1");
    testing::internal::CaptureStdout();
    HostThread host{&ws};
    ASSERT_TRUE(host.Start());
    // A writer gets in once the loader waits to read the FIFO; the loader
    // then waits for bytes that never come.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + kReachBound;
    while ((writer = open(dependency.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(writer, 0) << "the driver's load never reached its library";
    const std::string child = ReadInChild(ws, TOLVAR_E_DRIVER_LOAD);
    close(writer);  // the loader reads the end of the file: the driver does not load
    host.Join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(child, "exit 0");
    EXPECT_EQ(host.code, TOLVAR_E_DRIVER_LOAD);
}

// A driver that forks in the middle of a call: the child is still inside that
// call, so a call it makes there is refused as one made from inside.
TEST(ForkTest, AChildForkedInsideACallIsStillInThatCall) {
    Workstation ws;
    ws.InstallDrivers({1}, "reentering");
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    ws.SetReentry(1, "iReadCardBas", "TestConnect", true);
    EXPECT_EQ(ws.ReadCard().code, 0);
    EXPECT_EQ(ws.TakeEvents(), (Events{"load 1", "iReadCardBas 1 3", "reenter TestConnect -994", "free 1"}));
}

// The fork handler goes with the library: a child forked after the library
// was unloaded would otherwise jump into unmapped code.
TEST(ForkTest, AChildForkedAfterTheLibraryWasUnloadedRunsNothingOfIt) {
    Workstation ws;
    ws.InstallDrivers({1});
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    ws.Unload();
    const std::string path = ws.LibraryPath().string();
    void* library = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto testConnect = reinterpret_cast<int (*)()>(dlsym(library, "TestConnect"));
    EXPECT_EQ(testConnect(), 0);
    dlclose(library);
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_EQ(still, nullptr) << "the library stayed loaded";
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace tolvar::test
