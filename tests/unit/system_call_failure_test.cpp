// The POSIX OS files' answers when a system call fails, made to fail through
// the platform's system-call table: the settings file, a driver's load, the
// drivers' buffer region, the name look-up and the service connection. Each
// case checks what the caller is told (the exception's text, which the
// exports trace and turn into -995, or the reason) and that no descriptor is
// left open; the sanitized build checks the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "replaced_system_call.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;
using platform::ResourceShortage;

// The errno the failing calls below set, and what they answer.
int g_error = 0;

int FailingOpen(const char*, int, ...) noexcept {
    errno = g_error;
    return -1;
}
int FailingFstat(int, struct stat*) noexcept {
    errno = g_error;
    return -1;
}
ssize_t FailingRead(int, void*, size_t) noexcept {
    errno = g_error;
    return -1;
}

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

class Scratch : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tolvar-system-calls-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return (dir_ / name).string();
    }
    fs::path dir_;
};

// --- the settings file ---------------------------------------------------

struct SettingsCase {
    const char* name;
    const char* call;  // the slot that fails
    int error;
    const char* shortage;  // the exception's call, or null: the values read as ""
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

const SettingsCase kSettingsCases[] = {
    // Short of descriptors or memory the file is still there: the read ends -995, not as a missing file.
    {"OpenOutOfDescriptors", "open", EMFILE, "open"},
    {"OpenSystemOutOfDescriptors", "open", ENFILE, "open"},
    {"OpenOutOfMemory", "open", ENOMEM, "open"},
    // Any other refusal leaves a file whose values are empty, as the profile reader gives them.
    {"OpenRefused", "open", EACCES, nullptr},
    {"StatusUnknown", "fstat", EIO, nullptr},
    {"ReadOutOfMemory", "read", ENOMEM, "read"},
    {"ReadOutOfDescriptors", "read", EMFILE, "read"},
    {"ReadFailing", "read", EIO, nullptr},
};

class SettingsFile : public Scratch, public testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFile, FailedCallEndsAsOutOfMemoryOnlyForWantOfResources) {
    const SettingsCase& c = GetParam();
    const std::string path = Write("hsmconfig.ini", "[Server]\nHSM=1\n");
    g_error = c.error;
    const std::size_t before = OpenDescriptors();
    std::string thrown;
    std::optional<std::vector<std::string>> values;
    {
        const std::string call = c.call;
        ReplacedSystemCall open("open", call == "open" ? TOLVAR_SYSTEM_CALL_OF(open, &FailingOpen) : nullptr);
        ReplacedSystemCall fstat("fstat", call == "fstat" ? TOLVAR_SYSTEM_CALL_OF(fstat, &FailingFstat) : nullptr);
        ReplacedSystemCall read("read", call == "read" ? TOLVAR_SYSTEM_CALL_OF(read, &FailingRead) : nullptr);
        try {
            values = platform::ReadIniValues(path, {{"Server", "HSM"}});
        } catch (const ResourceShortage& e) {
            thrown = e.what();
        }
    }
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
    if (c.shortage) {
        EXPECT_EQ(thrown, std::string(c.shortage) + "(" + path + "): " + std::strerror(c.error));
    } else {
        EXPECT_EQ(thrown, "");
        ASSERT_TRUE(values.has_value()) << "the file counts as missing";
        EXPECT_EQ(*values, std::vector<std::string>{""});
    }
    // The table is the system's again: the file reads.
    EXPECT_EQ(platform::ReadIniValues(path, {{"Server", "HSM"}}), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(FailedCalls, SettingsFile, testing::ValuesIn(kSettingsCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// --- a driver's load -----------------------------------------------------

// The loader's answer: null with this message ("@" for the path) and errno.
std::string g_loaderMessage;
int g_loaderErrno = 0;
bool g_loaderFailed = false;
std::string g_shownMessage;

void* FailingDlopen(const char* path, int) noexcept {
    g_shownMessage = g_loaderMessage;
    for (std::size_t at = g_shownMessage.find('@'); at != std::string::npos; at = g_shownMessage.find('@', at))
        g_shownMessage.replace(at, 1, path);
    g_loaderFailed = true;
    errno = g_loaderErrno;
    return nullptr;
}
char* FailingDlerror() noexcept {
    if (!g_loaderFailed) return nullptr;
    g_loaderFailed = false;
    return g_shownMessage.data();
}

struct LoaderCase {
    const char* name;
    const char* folder;  // under the scratch folder; the driver file is made in it when `present`
    const char* message;
    int error;
    bool shortage;  // ResourceShortage (the read ends -995), else a driver that did not load (-998)
    bool present;
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

// Only the end of the loader's message, or errno's ENOMEM, tells that it ran
// out: the words before may be the path's.
const LoaderCase kLoaderCases[] = {
    {"AnAllocationOfItsOwnFailed", "d", "@: cannot allocate version reference table: Cannot allocate memory", EACCES,
     true, true},
    {"NotEvenItsMessageCouldBeAllocated", "d", "out of memory", EACCES, true, true},
    {"NoDescriptorToOpenIt", "d", "@: cannot open shared object file: Too many open files", 0, true, true},
    {"NoDescriptorInTheSystem", "d", "@: cannot open shared object file: Too many open files in system", 0, true,
     true},
    {"ErrnoSaysOutOfMemory", "d", "@: cannot open shared object file", ENOMEM, true, true},
    {"AMissingDriverInAFolderNamedForMemory", "x: Cannot allocate memory",
     "@: cannot open shared object file: No such file or directory", ENOENT, false, false},
    {"AMissingDriverInAFolderNamedAsTheFixedMessage", "out of memory",
     "@: cannot open shared object file: No such file or directory", ENOENT, false, false},
    {"ADriverThatIsNoLibrary", "d", "@: invalid ELF header", EACCES, false, true},
};

class DriverLoad : public Scratch, public testing::WithParamInterface<LoaderCase> {};

TEST_P(DriverLoad, TellsAShortageFromADriverThatDidNotLoad) {
    const LoaderCase& c = GetParam();
    fs::create_directories(dir_ / c.folder);
    const std::string directory = (dir_ / c.folder).string() + "/";
    const std::string path = directory + "SSCardDriver_MH_Tolvar.so";
    if (c.present) Write(std::string(c.folder) + "/SSCardDriver_MH_Tolvar.so", "not a library");
    g_loaderMessage = c.message;
    g_loaderErrno = c.error;
    std::string thrown;
    platform::LibraryLoad load;
    {
        TOLVAR_REPLACE_SYSTEM_CALL(dlopen, &FailingDlopen);
        TOLVAR_REPLACE_SYSTEM_CALL(dlerror, &FailingDlerror);
        try {
            load = platform::LoadSharedLibraryFrom(directory, "SSCardDriver_MH_Tolvar.so");
        } catch (const ResourceShortage& e) {
            thrown = e.what();
        }
    }
    std::string message = c.message;
    if (message[0] == '@') message.replace(0, 1, path);
    if (c.shortage) {
        EXPECT_EQ(thrown, "dlopen(" + path + "): " + message);
        return;
    }
    EXPECT_EQ(thrown, "");
    EXPECT_EQ(load.handle, nullptr);
    EXPECT_EQ(load.reason, "dlopen(" + path + "): " + message);
    EXPECT_EQ(load.location,
              c.present ? platform::LibraryLocation::BesideModule : platform::LibraryLocation::NotFound);
}

INSTANTIATE_TEST_SUITE_P(LoaderAnswers, DriverLoad, testing::ValuesIn(kLoaderCases),
                         [](const testing::TestParamInfo<LoaderCase>& info) { return std::string(info.param.name); });

// --- the drivers' buffer region ------------------------------------------

void* FailingMmap(void*, size_t, int, int, int, off_t) noexcept {
    errno = ENOMEM;
    return MAP_FAILED;
}
int FailingMprotect(void*, size_t, int) noexcept {
    errno = ENOMEM;
    return -1;
}

// Memory the system will not give ends the call -995, naming the call; the
// next call, with memory to be had, makes the region. (This program makes
// the region nowhere else: it is made once per process.)
TEST(CallRegion, MemoryTheSystemWillNotGiveIsAShortage) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (const char* call : {"mmap", "mprotect"}) {
        SCOPED_TRACE(call);
        std::string thrown;
        {
            const std::string failing = call;
            ReplacedSystemCall mmap("mmap", failing == "mmap" ? TOLVAR_SYSTEM_CALL_OF(mmap, &FailingMmap) : nullptr);
            ReplacedSystemCall mprotect(
                "mprotect", failing == "mprotect" ? TOLVAR_SYSTEM_CALL_OF(mprotect, &FailingMprotect) : nullptr);
            try {
                platform::CallRegion(1024);
            } catch (const ResourceShortage& e) {
                thrown = e.what();
            }
        }
        const std::size_t length = std::string(call) == "mmap" ? 2 * page : page;
        EXPECT_EQ(thrown, std::string(call) + "(" + std::to_string(length) + "): " + std::strerror(ENOMEM));
    }
    char* region = platform::CallRegion(1024);
    ASSERT_NE(region, nullptr);
    region[1023] = 'x';
}

// --- the name look-up and the connection ---------------------------------

using Clock = std::chrono::steady_clock;

int g_threadError = 0;
int RefusedThread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) noexcept { return g_threadError; }

// A thread the system will not make: for want of resources (EAGAIN) the read
// ends -995; any other refusal fails the look-up with the system's words.
TEST(LookUp, AThreadThatCannotBeMade) {
    TOLVAR_REPLACE_SYSTEM_CALL(pthread_create, &RefusedThread);
    g_threadError = EAGAIN;
    try {
        platform::LookUpHost("host.test", Clock::now() + std::chrono::seconds(2));
        ADD_FAILURE() << "no shortage";
    } catch (const ResourceShortage& e) {
        EXPECT_EQ(std::string(e.what()), std::string("pthread_create(host.test): ") + std::strerror(EAGAIN));
    }
    g_threadError = EPERM;
    const platform::HostAddress address = platform::LookUpHost("host.test", Clock::now() + std::chrono::seconds(2));
    EXPECT_FALSE(address.found);
    EXPECT_EQ(address.reason, std::strerror(EPERM));
}

int g_lookupStatus = 0;
int AnsweringLookUp(const char*, const char*, const addrinfo*, addrinfo** result) noexcept {
    if (g_lookupStatus != 0) return g_lookupStatus;
    // An answer of IPv6 addresses only, whatever was asked.
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    return TOLVAR_SYSTEMS_OWN(getaddrinfo)("::1", nullptr, &hints, result);
}

// The name service's answer without an IPv4 address, or its failure, is a
// name that cannot be reached, in the service's own words.
TEST(LookUp, AnAnswerWithoutAnIpv4AddressOrAFailure) {
    TOLVAR_REPLACE_SYSTEM_CALL(getaddrinfo, &AnsweringLookUp);
    for (int status : {0, EAI_AGAIN, EAI_NONAME, EAI_MEMORY}) {
        SCOPED_TRACE(status);
        g_lookupStatus = status;
        const platform::HostAddress address = platform::LookUpHost("host.test", Clock::now() + std::chrono::seconds(2));
        EXPECT_FALSE(address.found);
        EXPECT_EQ(address.reason, gai_strerror(status == 0 ? EAI_NONAME : status));
    }
}

// A listening loopback socket of the test's own.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

int FailingSocket(int, int, int) noexcept {
    errno = g_error;
    return -1;
}
int FailingConnect(int, const sockaddr*, socklen_t) noexcept {
    errno = g_error;
    return -1;
}
// The connect made, reported as interrupted by a signal: a non-blocking
// connect goes on by itself, and the wait sees it through.
int InterruptedConnect(int fd, const sockaddr* address, socklen_t length) noexcept {
    TOLVAR_SYSTEMS_OWN(connect)(fd, address, length);
    errno = EINTR;
    return -1;
}
int FailingPoll(pollfd*, nfds_t, int) noexcept {
    errno = g_error;
    return -1;
}

struct ConnectCase {
    const char* name;
    const char* call;
    platform::SystemCall replacement;
    int error;
    bool connects;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

const ConnectCase kConnectCases[] = {
    {"NoDescriptorForTheSocket", "socket", TOLVAR_SYSTEM_CALL_OF(socket, &FailingSocket), EMFILE, false},
    {"RefusedAtOnce", "connect", TOLVAR_SYSTEM_CALL_OF(connect, &FailingConnect), ENETUNREACH, false},
    {"InterruptedBySignal", "connect", TOLVAR_SYSTEM_CALL_OF(connect, &InterruptedConnect), 0, true},
    // A wait that fails says "ready": the socket's own error tells.
    {"WaitFails", "poll", TOLVAR_SYSTEM_CALL_OF(poll, &FailingPoll), ENOMEM, true},
};

class Connect : public testing::TestWithParam<ConnectCase> {};

TEST_P(Connect, TellsTheSystemsReasonAndLeavesNoDescriptor) {
    const ConnectCase& c = GetParam();
    Listener listener;
    g_error = c.error;
    const std::size_t before = OpenDescriptors();
    platform::Connection connection;
    {
        ReplacedSystemCall replaced(c.call, c.replacement);
        connection = platform::ConnectTcp(htonl(INADDR_LOOPBACK), listener.port(), Clock::now() + std::chrono::seconds(2));
    }
    if (c.connects) {
        EXPECT_NE(connection.socket, platform::kNoSocket) << connection.reason;
        if (connection.socket != platform::kNoSocket) platform::CloseSocket(connection.socket);
    } else {
        EXPECT_EQ(connection.socket, platform::kNoSocket);
        EXPECT_EQ(connection.reason, std::strerror(c.error));
    }
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(FailedCalls, Connect, testing::ValuesIn(kConnectCases),
                         [](const testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// recv and send, each failing once with `g_error` and then the system's own.
int g_failuresLeft = 0;
ssize_t RecvFailingOnce(int fd, void* buffer, size_t size, int flags) noexcept {
    if (g_failuresLeft > 0 && g_failuresLeft--) {
        errno = g_error;
        return -1;
    }
    return TOLVAR_SYSTEMS_OWN(recv)(fd, buffer, size, flags);
}
ssize_t SendFailingOnce(int fd, const void* data, size_t size, int flags) noexcept {
    if (g_failuresLeft > 0 && g_failuresLeft--) {
        errno = g_error;
        return -1;
    }
    return TOLVAR_SYSTEMS_OWN(send)(fd, data, size, flags);
}

struct ExchangeCase {
    const char* name;
    int error;
    bool goesOn;  // the call goes on and moves the bytes; else it fails at once
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// A signal goes on with the same call, a full or empty socket waits for it,
// any other error ends the exchange.
const ExchangeCase kExchangeCases[] = {
    {"InterruptedBySignal", EINTR, true},
    {"WouldBlock", EAGAIN, true},
    {"ResetByThePeer", ECONNRESET, false},
};

class Exchange : public testing::TestWithParam<ExchangeCase> {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0); }
    void TearDown() override {
        close(pair_[0]);
        close(pair_[1]);
    }
    int pair_[2] = {-1, -1};
};

TEST_P(Exchange, SendAll) {
    const ExchangeCase& c = GetParam();
    TOLVAR_REPLACE_SYSTEM_CALL(send, &SendFailingOnce);
    g_error = c.error;
    g_failuresLeft = 1;
    EXPECT_EQ(platform::SendAll(pair_[0], "request", 7, Clock::now() + std::chrono::seconds(2)), c.goesOn);
    char got[8] = {};
    if (c.goesOn) {
        EXPECT_EQ(::recv(pair_[1], got, sizeof got, 0), 7);
        EXPECT_STREQ(got, "request");
    }
}

TEST_P(Exchange, ReceiveSome) {
    const ExchangeCase& c = GetParam();
    TOLVAR_REPLACE_SYSTEM_CALL(recv, &RecvFailingOnce);
    ASSERT_EQ(::send(pair_[1], "reply", 5, 0), 5);
    g_error = c.error;
    g_failuresLeft = 1;
    char got[8] = {};
    EXPECT_EQ(platform::ReceiveSome(pair_[0], got, sizeof got, Clock::now() + std::chrono::seconds(2)),
              c.goesOn ? 5u : 0u);
    if (c.goesOn) {
        EXPECT_STREQ(got, "reply");
    }
}

INSTANTIATE_TEST_SUITE_P(FailedCalls, Exchange, testing::ValuesIn(kExchangeCases),
                         [](const testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvar::test
