// A workstation whose system lacks the resources to open hsmconfig.ini or to
// load a driver, read and diagnosed as tolvar-read does it: the card read and
// the presence test through the library's test build, whose system-call
// table makes open or dlopen fail, and the diagnosis in this program, whose
// own table fails alike. The read ends -995 with a trace line naming the
// call and the system's reason, and the diagnosis says the same.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library_system_calls.h"
#include "platform/platform.h"
#include "tools/diagnosis.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

// --- the failing calls, for the library's table and this program's -------

constexpr char kSettingsName[] = "hsmconfig.ini";
int g_openError = 0;  // open(2) of a file of that name fails with it, when set

int OpenFailingSettings(const char* path, int flags, ...) noexcept {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
    va_end(arguments);
    const std::size_t length = std::strlen(path), nameLength = sizeof kSettingsName - 1;
    if (g_openError && length >= nameLength && std::strcmp(path + length - nameLength, kSettingsName) == 0) {
        errno = g_openError;
        return -1;
    }
    return TOLVAR_SYSTEMS_OWN(open)(path, flags, mode);
}

// dlopen of a reader driver fails with this message ("@" for the path it was
// given), errno as given; every other load is the system's.
std::string g_loaderMessage;
int g_loaderErrno = 0;
thread_local bool g_driverLoadFailed = false;
thread_local std::string g_shownMessage;

void* DlopenFailingDrivers(const char* path, int flags) noexcept {
    if (!path || !std::strstr(path, "SSCardDriver_")) return TOLVAR_SYSTEMS_OWN(dlopen)(path, flags);
    g_shownMessage = g_loaderMessage;
    const std::size_t pathLength = std::strlen(path);
    for (std::size_t at = g_shownMessage.find('@'); at != std::string::npos; at = g_shownMessage.find('@', at + pathLength))
        g_shownMessage.replace(at, 1, path);
    g_driverLoadFailed = true;
    errno = g_loaderErrno;
    return nullptr;
}

char* DlerrorOfFailedDrivers() noexcept {
    if (!g_driverLoadFailed) return TOLVAR_SYSTEMS_OWN(dlerror)();
    g_driverLoadFailed = false;
    return g_shownMessage.data();
}

// The loader's words for a load short of `error`: ENOMEM as when one of its
// own allocations fails, EMFILE or ENFILE as when it has no descriptor.
std::string LoaderShortOf(int error) {
    return std::string("@: ") +
           (error == ENOMEM ? "cannot allocate version reference table" : "cannot open shared object file") + ": " +
           std::strerror(error);
}

// --- a loaded copy of the library's test build ---------------------------

class LoadedCopy {
public:
    explicit LoadedCopy(const fs::path& folder) : path_((folder / Workstation::LibraryFileName()).string()) {
        load_ = platform::LoadSharedLibraryFrom((folder / "").string(), Workstation::LibraryFileName().c_str());
        EXPECT_NE(load_.handle, nullptr) << load_.reason;
        readCard_ = reinterpret_cast<int(TOLVAR_CALL*)(char*)>(platform::FindSymbol(load_.handle, "Tolvar_ReadCard"));
        testConnect_ = reinterpret_cast<int(TOLVAR_CALL*)()>(platform::FindSymbol(load_.handle, "TestConnect"));
        set_ = LibrarySystemCallSetter(path_);
        EXPECT_NE(set_, nullptr) << "not the library's test build";
    }
    ~LoadedCopy() {
        if (load_.handle) platform::FreeSharedLibrary(load_.handle);
    }
    LoadedCopy(const LoadedCopy&) = delete;
    LoadedCopy& operator=(const LoadedCopy&) = delete;

    const std::string& path() const { return path_; }
    const platform::LibraryLoad& load() const { return load_; }
    SystemCallSetter set() const { return set_; }

    // A card read, traced: its code, document and trace (the console lines go).
    struct Read {
        int code;
        std::string document;
        std::string trace;
    };
    Read ReadCard() {
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = readCard_(buffer.data());
        const std::string trace = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return {code, buffer.data(), trace};
    }
    int TestConnect() {
        testing::internal::CaptureStderr();
        const int code = testConnect_();
        testing::internal::GetCapturedStderr();
        return code;
    }

private:
    std::string path_;
    platform::LibraryLoad load_;
    int(TOLVAR_CALL* readCard_)(char*) = nullptr;
    int(TOLVAR_CALL* testConnect_)() = nullptr;
    SystemCallSetter set_ = nullptr;
};

// --- the workstation ------------------------------------------------------

// The four simulated drivers and a direct-read configuration, the trace on.
class Stage {
public:
    Stage() {
        ws.InstallDrivers({1, 2, 3, 4});
        ws.WriteConfig("0", "0");
        const fs::path configHome = ws.dir() / "config-home";
        fs::create_directories(configHome);
        SetEnvironment("XDG_CONFIG_HOME", configHome.string());
        SetEnvironment("TOLVAR_TRACE", "1");
    }
    ~Stage() { SetEnvironment("TOLVAR_TRACE", ""); }
    // Copies the library and its configuration, not the drivers, into a
    // folder of the workstation's; its folder.
    fs::path LibraryIn(const std::string& folder) {
        const fs::path in = ws.dir() / folder;
        fs::create_directories(in);
        for (const std::string& name : {Workstation::LibraryFileName(), std::string(kSettingsName)})
            fs::copy_file(ws.dir() / name, in / name);
        return in;
    }

    Workstation ws;
};

// What tolvar-read --diagnose prints of the library's copy, one finding a
// line, and its exit status.
struct DiagnosisRun {
    int status;
    std::string output;
};

DiagnosisRun Diagnose(const LoadedCopy& copy) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const tools::Diagnosis diagnosis = tools::Diagnose(copy.path(), copy.load());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    DiagnosisRun run{tools::AnyFailure(diagnosis) ? 1 : 0, {}};
    for (const tools::Finding& f : diagnosis.findings) {
        std::string word = f.level == tools::Level::Ok ? "ok" : f.level == tools::Level::Warn ? "warn" : "fail";
        word.resize(5, ' ');
        run.output += word + f.text + "\n";
    }
    return run;
}

// Both tables, the library copy's and this program's, with open(2) of the
// configuration failing.
struct FailingOpen {
    FailingOpen(const LoadedCopy& copy, int error)
        : inLibrary("open", TOLVAR_SYSTEM_CALL_OF(open, &OpenFailingSettings), copy.set()),
          here("open", TOLVAR_SYSTEM_CALL_OF(open, &OpenFailingSettings)) {
        g_openError = error;
    }
    ~FailingOpen() { g_openError = 0; }
    ReplacedSystemCall inLibrary;
    ReplacedSystemCall here;
};

// Both tables with every dlopen of a reader driver failing with `message`.
struct FailingDriverLoad {
    FailingDriverLoad(const LoadedCopy& copy, const std::string& message, int error)
        : open("dlopen", TOLVAR_SYSTEM_CALL_OF(dlopen, &DlopenFailingDrivers), copy.set()),
          error("dlerror", TOLVAR_SYSTEM_CALL_OF(dlerror, &DlerrorOfFailedDrivers), copy.set()),
          openHere("dlopen", TOLVAR_SYSTEM_CALL_OF(dlopen, &DlopenFailingDrivers)),
          errorHere("dlerror", TOLVAR_SYSTEM_CALL_OF(dlerror, &DlerrorOfFailedDrivers)) {
        g_loaderMessage = message;
        g_loaderErrno = error;
    }
    ReplacedSystemCall open, error, openHere, errorHere;
};

// The text of a shortage is held in a buffer of its own, so that throwing it
// allocates nothing: a longer one (a deep folder's path) is cut to the
// buffer's 511 bytes, in the trace and in the diagnosis alike.
TEST(ResourceShortage, ALongTextIsCutAt511Bytes) {
    constexpr std::size_t kShownBytes = 511;
    Stage stage;
    const std::string level(200, 'd');
    LoadedCopy copy(stage.LibraryIn(level + "/" + level + "/" + level));
    const std::string why = "open(" + (fs::path(copy.path()).parent_path() / "./hsmconfig.ini").string() +
                            "): " + std::strerror(EMFILE);
    ASSERT_GT(why.size(), kShownBytes);
    const std::string shown = why.substr(0, kShownBytes);
    FailingOpen failing(copy, EMFILE);
    const LoadedCopy::Read read = copy.ReadCard();
    EXPECT_EQ(read.code, -995);
    EXPECT_NE(read.trace.find("tolvar: " + shown + "\n"), std::string::npos) << read.trace;
    const DiagnosisRun diagnosis = Diagnose(copy);
    EXPECT_NE(diagnosis.output.find("lacks the resources to open it (" + shown + "): a card read ends -995"),
              std::string::npos)
        << diagnosis.output;
}

// Only the end of the loader's message tells that it ran out of memory: the
// words may be the path's. The read ends -995 for the one, and for the other
// as a workstation without its driver.
TEST(ResourceShortage, TheLoadersMessageTellsWhetherItRanOutOfMemory) {
    struct LoaderCase {
        const char* name;
        const char* folder;  // the library's and its configuration's; "" for the drivers' own
        const char* message;
        int code;
    };
    const LoaderCase cases[] = {
        {"an allocation of its own failed", "", "@: cannot allocate version reference table: Cannot allocate memory",
         -995},
        {"not even its message could be allocated", "", "out of memory", -995},
        {"a missing driver in a folder named for memory", "x: Cannot allocate memory",
         "@: cannot open shared object file: No such file or directory", -998},
        {"a missing driver in a folder named as the fixed message", "out of memory",
         "@: cannot open shared object file: No such file or directory", -998},
    };
    for (const LoaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        LoadedCopy copy(*c.folder ? stage.LibraryIn(c.folder) : stage.ws.dir());
        FailingDriverLoad failing(copy, c.message, EACCES);
        EXPECT_EQ(copy.ReadCard().code, c.code);
    }
}

// A configuration that is there but cannot be opened for want of
// resources is no missing driver: the read ends -995, the trace names the
// call and the system's reason, and the diagnosis says the same.
TEST(ResourceShortage, AConfigurationThatCannotBeOpenedEndsOutOfMemory) {
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(std::strerror(error));
        Stage stage;
        LoadedCopy copy(stage.ws.dir());
        const std::string why = "open(" + (stage.ws.dir() / "./hsmconfig.ini").string() + "): " + std::strerror(error);
        FailingOpen failing(copy, error);
        const LoadedCopy::Read read = copy.ReadCard();
        EXPECT_EQ(read.code, -995);
        EXPECT_NE(read.trace.find("tolvar: " + why + "\n"), std::string::npos) << read.trace;
        const DiagnosisRun diagnosis = Diagnose(copy);
        EXPECT_EQ(diagnosis.status, 1);
        EXPECT_NE(diagnosis.output.find("fail configuration " + (stage.ws.dir() / "./hsmconfig.ini").string() +
                                        ": there, but the system lacks the resources to open it (" + why +
                                        "): a card read ends -995 while it does"),
                  std::string::npos)
            << diagnosis.output;
    }
}

// So is a driver the loader lacks the resources to load: memory, or a
// descriptor to open it with.
TEST(ResourceShortage, ADriverThatCannotBeLoadedForWantOfResourcesEndsOutOfMemory) {
    for (int error : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(std::strerror(error));
        Stage stage;
        LoadedCopy copy(stage.ws.dir());
        const std::string driver = (stage.ws.dir() / DriverFileName(1)).string();
        FailingDriverLoad failing(copy, LoaderShortOf(error), 0);
        const LoadedCopy::Read read = copy.ReadCard();
        EXPECT_NE(read.document.find("\"errcode\":-995}"), std::string::npos) << read.document;
        EXPECT_EQ(read.code, -995);
        EXPECT_NE(read.trace.find("tolvar: dlopen(" + driver + "): " + driver + ": "), std::string::npos) << read.trace;
        EXPECT_EQ(copy.TestConnect(), -995);
        const DiagnosisRun diagnosis = Diagnose(copy);
        EXPECT_EQ(diagnosis.status, 1);
        EXPECT_NE(diagnosis.output.find("fail slot 1 SSCardDriver_MH_Tolvar.so: the system lacks the resources to load it (dlopen(" +
                                        driver + "): "),
                  std::string::npos)
            << diagnosis.output;
        EXPECT_NE(diagnosis.output.find(std::string(std::strerror(error)) + "); a card read that tries it ends -995"),
                  std::string::npos)
            << diagnosis.output;
    }
}

// The diagnosis predicts the code the read ends with, on a system short of
// what the configuration or a driver's load needs.
TEST(ResourceShortage, TheDiagnosisPredictsTheReadsCode) {
    struct PredictionCase {
        const char* name;
        const char* search;
        int openError;    // open(2) of the configuration fails with it, when set
        int loaderError;  // a driver's load is short of it, when set
    };
    const PredictionCase cases[] = {
        {"a configuration that cannot be opened for want of descriptors", "0", EMFILE, 0},
        {"a driver the loader lacks the memory to load, probing", "0", 0, ENOMEM},
        {"a driver the loader lacks the memory to load, slot selected", "2", 0, ENOMEM},
        {"a driver the loader has no descriptor to load, probing", "0", 0, EMFILE},
        {"a driver the system has no descriptor to load, slot selected", "3", 0, ENFILE},
        {"the selected slot out of range, the loader lacking memory", "5", 0, ENOMEM},
    };
    for (const PredictionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage;
        stage.ws.WriteConfig("0", c.search);
        LoadedCopy copy(stage.ws.dir());
        FailingOpen open(copy, c.openError);
        std::optional<FailingDriverLoad> load;
        if (c.loaderError) load.emplace(copy, LoaderShortOf(c.loaderError), 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const tools::Diagnosis diagnosis = tools::Diagnose(copy.path(), copy.load());
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        const int code = copy.ReadCard().code;
        EXPECT_EQ(diagnosis.predictedCode, code);
    }
}

}  // namespace
}  // namespace tolvar::test
