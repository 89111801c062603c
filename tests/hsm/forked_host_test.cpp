// A host that forks: a child reads from the HSM service by host name, with
// the real system look-up, however soon after the parent's own read it was
// forked (glibc's asynchronous look-up keeps an idle thread for a while after
// each answer, which a child does not inherit).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
// A child that is not done by then hangs: SIGALRM ends it.
constexpr unsigned kChildWatchdogSeconds = 20;

// The child's two reads: how many failed as its exit status, or the signal
// that ended it.
std::string ReadTwiceInChild(Workstation& ws) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        alarm(kChildWatchdogSeconds);
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
        int failed = 0;
        for (int read = 0; read < 2; ++read) failed += ws.ReadCardInto(buffer.data()) == 0 ? 0 : 1;
        _exit(failed);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(ForkedHost, AChildForkedJustAfterAReadByHostNameReadsByHostName) {
    LoopbackServer service({Answer(ReplyWith(kReply))});
    Workstation ws;
    ws.InstallDrivers({1});
    ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
    ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
    const std::string endpoint = service.Endpoint();
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    ws.WriteConfig("1", "1", "localhost", endpoint.substr(portAt, endpoint.find('/', portAt) - portAt));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    const int parent = ws.ReadCardInto(buffer.data());
    const std::string child = ReadTwiceInChild(ws);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(parent, 0) << buffer.data();
    EXPECT_EQ(child, "exit 0");
    EXPECT_EQ(service.Connections(), 3);
}

// The host's own asynchronous look-up just before the fork (its idle thread
// still counted, not inherited), and a child that loads the library only
// then: the library reads by name there too.
TEST(ForkedHost, AChildThatLoadsTheLibraryAfterTheParentsOwnAsynchronousLookUpReadsByHostName) {
    LoopbackServer service({Answer(ReplyWith(kReply))});
    Workstation ws;
    ws.InstallDrivers({1});
    ws.SetAnswer(1, "iReadCardBas", kNeedsHsm, "needs the HSM");
    ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, kStep1Record);
    ws.SetAnswer(1, "iReadCardBas_HSM_Step2", 0, kBasicRecord);
    const std::string endpoint = service.Endpoint();
    const std::size_t portAt = std::string("http://127.0.0.1:").size();
    ws.WriteConfig("1", "1", "localhost", endpoint.substr(portAt, endpoint.find('/', portAt) - portAt));
    ws.Unload();
    const std::string library = ws.LibraryPath().string();

    gaicb request{};
    request.ar_name = "localhost";
    gaicb* list[] = {&request};
    ASSERT_EQ(getaddrinfo_a(GAI_WAIT, list, 1, nullptr), 0);
    freeaddrinfo(request.ar_result);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        alarm(kChildWatchdogSeconds);
        void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!loaded) _exit(100);
        auto readCard = reinterpret_cast<int (*)(char*)>(dlsym(loaded, "Tolvar_ReadCard"));
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(104);
        const int code = readCard ? readCard(buffer.data()) : 101;
        _exit(code == 0 ? 0 : code == -39972 ? 102 : 103);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no load; 102: the look-up never ended; 103: another code";
    EXPECT_EQ(service.Connections(), 1);
}

}  // namespace
}  // namespace tolvar::test
