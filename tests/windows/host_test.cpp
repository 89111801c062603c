// The DLL as a Windows host meets it: loaded by path from a workstation
// folder that holds it, the simulated reader drivers and hsmconfig.ini, by a
// host program whose own folder and current directory are elsewhere.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr DWORD kRunTimeoutMs = 60000;
const char* const kDriverFiles[] = {"SSCardDriver_MH_Tolvar.dll", "SSCardDriver_DC_Tolvar.dll",
                                    "SSCardDriver_SJ_Tolvar.dll", "SSCardDriver_MT3_Tolvar.dll"};

// The build passes its paths in the build machine's form; Wine shows that
// machine's root as drive Z:.
std::string WindowsPath(std::string path) {
    if (path.size() > 1 && path[1] == ':') return path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Lines of a console text, without the "\r" that a text-mode stream adds.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A fresh folder under the temporary directory, removed with what it holds.
class Folder {
public:
    explicit Folder(const std::string& name) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        path_ = std::string(temp) + "tolvar-" + std::to_string(GetCurrentProcessId()) + "-" + name;
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    ~Folder() {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA((path_ + "\\" + found.cFileName).c_str());
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(path_.c_str());
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// UTF-16 text of text in the ANSI code page.
std::wstring AnsiWide(const std::string& ansi) {
    std::wstring wide(ansi.size() + 1, L'\0');
    int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                                     static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return wide;
}

struct ProgramRun {
    DWORD exitCode = 0;
    std::vector<std::string> lines;
};

// Runs a program with its standard output in a file, in the given current
// directory, and waits for it within a generous bound.
ProgramRun RunProgram(const std::wstring& commandLine, const std::string& currentDirectory,
                      const std::string& outputFile) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::vector<wchar_t> command(commandLine.begin(), commandLine.end());
    command.push_back(L'\0');
    const std::wstring directory = AnsiWide(currentDirectory);
    ProgramRun run;
    run.exitCode = static_cast<DWORD>(-1);
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       directory.c_str(), &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, kRunTimeoutMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.hProcess, &run.exitCode);
        else
            TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(output);
    run.lines = Lines(ReadFile(outputFile));
    return run;
}

ProgramRun RunProgram(const std::string& commandLine, const std::string& currentDirectory,
                      const std::string& outputFile) {
    return RunProgram(AnsiWide(commandLine), currentDirectory, outputFile);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A workstation: the DLL and the four simulated drivers in one folder, with
// the drivers' answers in a settings file; the host runs from another folder.
class Workstation : public testing::Test {
protected:
    Workstation() : station_("station"), elsewhere_("elsewhere") {}

    void SetUp() override {
        const std::string drivers = WindowsPath(TOLVAR_SIM_DRIVER_DIR) + "\\full\\";
        ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_DLL).c_str(), Dll().c_str(), FALSE));
        for (const char* driver : kDriverFiles)
            ASSERT_TRUE(CopyFileA((drivers + driver).c_str(), (station_ / driver).c_str(), FALSE));
        SetEnvironmentVariableA("TOLVAR_SIM_DRIVERS", (station_ / "answers.ini").c_str());
        Answers("");  // every entry point's default until the test says otherwise
    }
    void TearDown() override { SetEnvironmentVariableA("TOLVAR_SIM_DRIVERS", nullptr); }

    std::string Dll() const { return station_ / "tolvar_reader.dll"; }
    void Config(const std::string& text) { WriteFile(station_ / "hsmconfig.ini", text); }
    void Answers(const std::string& text) { WriteFile(station_ / "answers.ini", text); }
    void RemoveDriver(const char* file) { DeleteFileA((station_ / file).c_str()); }

    ProgramRun ReadTool(const std::string& arguments) {
        return RunProgram(Quoted(WindowsPath(TOLVAR_READ_TOOL)) + " --raw --library " +
                              Quoted(Dll()) + arguments,
                          elsewhere_.path(), elsewhere_ / "out.txt");
    }
    ProgramRun Host(const std::string& arguments) {
        return RunProgram(Quoted(WindowsPath(TOLVAR_WIN_HOST)) + " " + arguments,
                          elsewhere_.path(), elsewhere_ / "out.txt");
    }

    Folder station_;
    Folder elsewhere_;
};

const char kDirectReadConfig[] = "[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=0\r\n";
const std::string kDirectReadConfigText = kDirectReadConfig;
// Slot 1 has no reader; slot 2 reads a card whose holder's name is GBK.
const char kSlot2ReadsCard[] =
    "[slot2]\r\niReadCardBas=0\r\n"
    "iReadCardBas.text=a|b|c|d|\\xD5\\xC5\\xC8\\xFD|f|g|h|i|j|k|\r\n";
const std::string kSlot2ReadsCardText = kSlot2ReadsCard;

TEST_F(Workstation, ReadsWithTheDriversBesideTheLibraryFromAnotherFolder) {
    Config(kDirectReadConfig);
    Answers(kSlot2ReadsCard);
    ProgramRun run = ReadTool("");
    const std::vector<std::string> expected = {
        "FullPath:" + station_.path() + "\\./hsmconfig.ini",
        "0",
        "h",
        "1",
        "http://h:1/WebServiceTz/services/callBusiness",
        "0",
        "{\"ATR\":\"f\",\"CanOpen\":true,\"CardIDCode\":\"d\",\"CardNum\":\"c\",\"IDNum\":\"b\","
        "\"Message\":\"Psam\xBF\xA8\xB6\xC1\xBF\xA8\xB3\xC9\xB9\xA6\",\"Name\":\"\xD5\xC5\xC8\xFD\","
        "\"PSAM_SN\":\"j\",\"QHDM\":\"a\",\"ReValidEndDatesult\":\"i\",\"SSNum\":\"b\","
        "\"Success\":true,\"TerminalsNum\":\"k\",\"ValidStartDate\":\"h\",\"Version\":\"g\"}",
        "Tolvar_ReadCard: 0",
    };
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.exitCode, 0u);
}

TEST_F(Workstation, MissingConfigurationEndsAfterTheFullPathLine) {
    Answers(kSlot2ReadsCard);
    ProgramRun run = ReadTool("");
    const std::vector<std::string> expected = {
        "FullPath:" + station_.path() + "\\./hsmconfig.ini",
        "{\"Message\":\"\xBC\xD3\xD4\xD8hsmconfig.ini\xCA\xA7\xB0\xDC\",\"Success\":false,"
        "\"errcode\":-999}",
        "Tolvar_ReadCard: -999",
    };
    EXPECT_EQ(run.lines, expected);
}

// A configuration past 64 KiB is not read: -999, as on Linux; one of
// exactly 64 KiB reads as before.
TEST_F(Workstation, AConfigurationPast64KiBReadsAsMissing) {
    Answers(kSlot2ReadsCard);
    Config(kDirectReadConfigText + std::string(65536 - kDirectReadConfigText.size(), ';'));
    EXPECT_EQ(ReadTool("").lines.back(), "Tolvar_ReadCard: 0");
    Config(kDirectReadConfigText + std::string(65536 - kDirectReadConfigText.size() + 1, ';'));
    SetEnvironmentVariableA("TOLVAR_TRACE", "1");
    ProgramRun run = ReadTool("");
    SetEnvironmentVariableA("TOLVAR_TRACE", nullptr);
    const std::vector<std::string> expected = {
        "tolvar: " + station_.path() + "\\./hsmconfig.ini: larger than 65536 bytes: not read, as if missing",
        "FullPath:" + station_.path() + "\\./hsmconfig.ini",
        "{\"Message\":\"\xBC\xD3\xD4\xD8hsmconfig.ini\xCA\xA7\xB0\xDC\",\"Success\":false,"
        "\"errcode\":-999}",
        "Tolvar_ReadCard: -999",
    };
    EXPECT_EQ(run.lines, expected);
}

// A driver that writes past its buffer, a little or much further: the read
// and the presence test are refused with -993 naming the driver, where the
// DLL without the guard jumped to an address the driver wrote.
TEST_F(Workstation, ADriverThatWritesPastItsBufferIsRefused) {
    Config(kDirectReadConfig);
    for (const char* bytes : {"64", "2048"}) {
        SCOPED_TRACE(bytes);
        Answers(kSlot2ReadsCardText + "iReadCardBas.overrun=" + bytes + "\r\n");
        SetEnvironmentVariableA("TOLVAR_TRACE", "1");
        ProgramRun run = ReadTool("");
        SetEnvironmentVariableA("TOLVAR_TRACE", nullptr);
        const std::vector<std::string> expected = {
            "tolvar: SSCardDriver_DC_Tolvar.dll iReadCardBas wrote past its 1024-byte buffer: its text is refused",
            // 读卡动态库返回数据越界：
            "{\"Message\":\"\xB6\xC1\xBF\xA8\xB6\xAF\xCC\xAC\xBF\xE2\xB7\xB5\xBB\xD8\xCA\xFD\xBE\xDD\xD4\xBD"
            "\xBD\xE7\xA3\xBASSCardDriver_DC_Tolvar.dll\",\"Success\":false,\"errcode\":-993}",
            "Tolvar_ReadCard: -993",
        };
        ASSERT_GE(run.lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(run.lines.end() - 3, run.lines.end()), expected);
        EXPECT_EQ(run.exitCode, 1u);
    }
    Answers("[slot1]\r\niReadCardBas.overrun=64\r\n");
    EXPECT_EQ(ReadTool(" --test-connect").lines, std::vector<std::string>{"TestConnect: -993"});
}

TEST_F(Workstation, ExportsPopTheirOwnArguments) {
    Config(kDirectReadConfig);
    Answers(kSlot2ReadsCard);
    ProgramRun run = Host("stack " + Quoted(Dll()));
    // After the six configuration lines of the card read:
    const std::vector<std::string> expected = {"Tolvar_ReadCard: 0 stack 0", "TestConnect: 0 stack 0"};
    ASSERT_EQ(run.lines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(run.lines.end() - 2, run.lines.end()), expected);
}

// The library's folder is in the library search only during its own calls:
// loading and freeing it leave the host's search alone.
TEST_F(Workstation, TheLibraryFolderIsNotInTheSearchBetweenCalls) {
    ProgramRun run = Host("search " + Quoted(Dll()) + " SSCardDriver_MH_Tolvar.dll");
    const std::vector<std::string> expected = {"loaded: no", "freed: no"};
    EXPECT_EQ(run.lines, expected);
}

// A host thread whose call found a slot's driver missing, then freed the
// library and ended: nothing of the call may make the thread's end wait on
// the library. The library stays mapped (it pins itself: see
// LoadReadFreeCyclesLeakNothing).
TEST_F(Workstation, AThreadThatFreedTheLibraryAfterAFailedDriverLoadEnds) {
    Answers("");
    RemoveDriver("SSCardDriver_DC_Tolvar.dll");
    ProgramRun run = Host("unload-thread " + Quoted(Dll()));
    const std::vector<std::string> expected = {"TestConnect: -998", "unloaded: no", "thread ended: yes"};
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(run.exitCode, 0u);
}

// The lines of a run that start with one of `starts`, in their order.
std::vector<std::string> LinesStartingWith(const ProgramRun& run, std::initializer_list<const char*> starts) {
    std::vector<std::string> kept;
    for (const std::string& line : run.lines)
        for (const char* start : starts)
            if (line.rfind(start, 0) == 0) kept.push_back(line);
    return kept;
}

// What a host that lived through an event inside a call (`event`, its line
// for it, as "caught: c0000005") prints of its later reads: 0 on the same
// thread and on another, its own DLL directory (or none), and, read from the
// copy the event was in, the driver given the buffer it had before.
void ExpectLaterReadsWork(const ProgramRun& run, const std::string& event, bool sameCopy, const std::string& host) {
    const std::string eventStart = event.substr(0, event.find(": ") + 2);
    std::vector<std::string> expected = {event, "same thread: 0", "other thread: 0", "after: - directory " + host};
    if (sameCopy) expected.push_back("driver's buffer: the same");
    EXPECT_EQ(sameCopy ? LinesStartingWith(run, {eventStart.c_str(), "same thread: ", "other thread: ", "after: ",
                                                 "driver's buffer: "})
                       : LinesStartingWith(run, {eventStart.c_str(), "same thread: ", "other thread: ", "after: "}),
              expected);
    EXPECT_EQ(run.exitCode, 0u);
}

// The process's DLL directory is the host's: a host's own folder, or none,
// is what it finds after every load, read and free, and two copies loaded
// from two folders each find their own drivers.
// A second workstation folder beside the first: a copy of the DLL, the two
// drivers a direct read of slot 2 loads, and its own hsmconfig.ini.
void FillSecondCopy(const Folder& copyB, const std::string& dll) {
    const std::string drivers = WindowsPath(TOLVAR_SIM_DRIVER_DIR) + "\\full\\";
    ASSERT_TRUE(CopyFileA(dll.c_str(), (copyB / "tolvar_reader.dll").c_str(), FALSE));
    for (const char* driver : {"SSCardDriver_MH_Tolvar.dll", "SSCardDriver_DC_Tolvar.dll"})
        ASSERT_TRUE(CopyFileA((drivers + driver).c_str(), (copyB / driver).c_str(), FALSE));
    WriteFile(copyB / "hsmconfig.ini", kDirectReadConfigText);
}

TEST_F(Workstation, TheHostsDllDirectoryStaysItsOwnWithTwoCopies) {
    Folder copyB("station-b");
    ASSERT_NO_FATAL_FAILURE(FillSecondCopy(copyB, Dll()));
    Config(kDirectReadConfigText);
    Answers(kSlot2ReadsCardText);
    for (const std::string& host : {std::string("(none)"), elsewhere_.path()}) {
        SCOPED_TRACE(host);
        const std::string given = host == "(none)" ? "-" : Quoted(host);
        ProgramRun run = Host("dll-search " + given + " " + Quoted(Dll()) + " " + Quoted(copyB / "tolvar_reader.dll"));
        const std::string directory = " directory " + host;
        const std::vector<std::string> expected = {
            "load A: -" + directory,      "read A: 0" + directory,
            "load B: -" + directory,      "read A with B loaded: 0" + directory,
            "free B: -" + directory,      "read A after B freed: 0" + directory,
            "free A: -" + directory};
        EXPECT_EQ(LinesStartingWith(run, {"load ", "read ", "free "}), expected);
    }
}

// Two copies read at the same time from two threads: the process has one
// DLL directory, so their calls take turns, and the host finds its own
// directory after both, never the other copy's folder.
TEST_F(Workstation, TheHostsDllDirectoryStaysItsOwnWithTwoCopiesCalledAtOnce) {
    Folder copyB("station-b");
    ASSERT_NO_FATAL_FAILURE(FillSecondCopy(copyB, Dll()));
    Config(kDirectReadConfigText);
    // Copy A's read is still under way when copy B's begins.
    Answers(kSlot2ReadsCardText + "iReadCardBas.delay_ms=1000\r\n");
    for (const std::string& host : {std::string("(none)"), elsewhere_.path()}) {
        SCOPED_TRACE(host);
        const std::string given = host == "(none)" ? "-" : Quoted(host);
        ProgramRun run =
            Host("dll-search-at-once " + given + " " + Quoted(Dll()) + " " + Quoted(copyB / "tolvar_reader.dll"));
        const std::vector<std::string> expected = {"read A: 0", "read B: 0", "after both: - directory " + host};
        EXPECT_EQ(LinesStartingWith(run, {"read ", "after "}), expected);
    }
}

// A vendor driver loads its reader's own DLL by bare name while it reads:
// the library's folder is in the search for the span of the call.
TEST_F(Workstation, ADriverFindsItsHelperBesideTheLibraryWhileItReads) {
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_HELPER", "tolvar_test_helper.dll");
    ProgramRun without = ReadTool("");
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_HELPER_DLL).c_str(), (station_ / "tolvar_test_helper.dll").c_str(),
                          FALSE));
    ProgramRun with = ReadTool("");
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_HELPER", nullptr);
    ASSERT_FALSE(without.lines.empty());
    ASSERT_FALSE(with.lines.empty());
    EXPECT_EQ(without.lines.back(), "Tolvar_ReadCard: -5");
    EXPECT_EQ(with.lines.back(), "Tolvar_ReadCard: 0");
}

// A driver's access violation, or a C++ exception it lets out, that the host
// catches (as Delphi, .NET 3.5 and /EHa hosts do) and carries on from: the
// call lock, the calling thread's mark and the process's turn at the DLL
// directory are let go on the way, so the same thread reads again, from this
// copy or another copy of the library, another thread's call does not wait
// for ever, and the host finds its own DLL directory (or none) afterwards, and
// the later reads of the same copy give their driver the same buffer (the
// fault left no memory behind). The driver stays loaded: the thrown object and its destructor are the driver's, and
// the host's run time destroys the object after its catch block. A driver
// that writes past its buffer and the slack behind it faults there, inside
// the driver, and is caught as any other fault.
TEST_F(Workstation, ADriverCrashThatTheHostSurvivesLeavesTheLibraryUsable) {
    const std::string searchConfig = "[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n";
    Config(searchConfig);
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    Folder copyB("station-b");
    ASSERT_NO_FATAL_FAILURE(FillSecondCopy(copyB, Dll()));
    WriteFile(copyB / "hsmconfig.ini", searchConfig);
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (copyB / kDriverFiles[0]).c_str(), FALSE));
    const struct {
        const char* variable;
        const char* caught;
    } cases[] = {
        {"TOLVAR_TEST_DRIVER_CRASH", "caught: c0000005"},
        {"TOLVAR_TEST_DRIVER_THROW", "caught: e06d7363"},
        {"TOLVAR_TEST_DRIVER_OVERRUN", "caught: c0000005"},
        // The library's own copy of the document faults: the host's buffer
        // is read-only, or too short before a page that may not be touched.
        {"READ_ONLY_BUFFER", "caught: c0000005"},
        {"SHORT_BUFFER", "caught: c0000005"},
    };
    const struct {
        const char* name;
        std::string later;  // the copy read after the crash: "" for the one that crashed
    } laterReads[] = {{"the same copy", ""}, {"a second copy", " " + Quoted(copyB / "tolvar_reader.dll")}};
    for (const auto& c : cases) {
        for (const auto& later : laterReads) {
            for (const std::string& host : {std::string("(none)"), elsewhere_.path()}) {
                SCOPED_TRACE(std::string(c.variable) + ", then " + later.name + ", host directory " + host);
                const std::string given = host == "(none)" ? "-" : Quoted(host);
                ProgramRun run =
                    Host("survive-crash " + given + " " + Quoted(Dll()) + " " + c.variable + later.later);
                ExpectLaterReadsWork(run, c.caught, later.later.empty(), host);
            }
        }
    }
}

// A host's watchdog that terminates a thread stuck in its driver, or a driver
// that ends the calling thread itself: the lock and the process's turn that
// the thread held are taken over by the next call, which reads (the driver
// stays loaded as the thread left it), on the same thread as on another, from
// this copy or another, and the host finds its own DLL directory (or none).
// The later reads of that copy give their driver the buffer the ended
// thread's driver had: nothing was left behind.
TEST_F(Workstation, AThreadThatEndsInsideACallLeavesTheLibraryUsable) {
    const std::string searchConfig = "[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n";
    Config(searchConfig);
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    Folder copyB("station-b");
    ASSERT_NO_FATAL_FAILURE(FillSecondCopy(copyB, Dll()));
    WriteFile(copyB / "hsmconfig.ini", searchConfig);
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (copyB / kDriverFiles[0]).c_str(), FALSE));
    const struct {
        const char* name;
        std::string later;  // the copy read afterwards: "" for the one the thread ended in
    } laterReads[] = {{"the same copy", ""}, {"a second copy", " " + Quoted(copyB / "tolvar_reader.dll")}};
    for (const char* how : {"terminate", "exit"}) {
        for (const auto& later : laterReads) {
            for (const std::string& host : {std::string("(none)"), elsewhere_.path()}) {
                SCOPED_TRACE(std::string(how) + ", then " + later.name + ", host directory " + host);
                const std::string given = host == "(none)" ? "-" : Quoted(host);
                ProgramRun run = Host("end-thread " + given + " " + Quoted(Dll()) + " " + how + later.later);
                ExpectLaterReadsWork(run, "ended: yes", later.later.empty(), host);
            }
        }
    }
}

// During a call the process's DLL directory is the library's folder; a host
// that sets its own meanwhile on another thread keeps it after the call.
TEST_F(Workstation, ADllDirectoryTheHostSetsDuringAReadStaysItsOwn) {
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    ProgramRun run = Host("set-directory-during-read " + Quoted(Dll()) + " " + Quoted(elsewhere_.path()));
    const std::vector<std::string> expected = {"read: 0", "after: - directory " + elsewhere_.path()};
    EXPECT_EQ(LinesStartingWith(run, {"read: ", "after: "}), expected);
}

// A driver whose DllMain points the DLL search at a folder of its own while
// the library loads it: the host finds its own DLL directory (or none) after
// the read all the same.
TEST_F(Workstation, ADllDirectoryADriverSetsAsItLoadsIsNotLeftToTheHost) {
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    Folder driversOwn("drivers-own");
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_LOAD_DIRECTORY", driversOwn.path().c_str());
    for (const std::string& host : {std::string("(none)"), elsewhere_.path()}) {
        SCOPED_TRACE(host);
        const std::string given = host == "(none)" ? "-" : Quoted(host);
        ProgramRun run = Host("read-in " + given + " " + Quoted(Dll()));
        EXPECT_EQ(LinesStartingWith(run, {"read: "}), std::vector<std::string>{"read: 0 directory " + host});
    }
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_LOAD_DIRECTORY", nullptr);
}

// Another process of the session makes the names of a host's turn and record
// (they hold its process id) before the host loads the library: a turn left
// abandoned with a record that names another folder as the host's DLL
// directory, or a turn held for good. The host's read neither waits for it
// nor takes its DLL directory from it.
TEST_F(Workstation, NamesMadeAheadByAnotherProcessAreNotTheHostsTurn) {
    Config(kDirectReadConfig);
    Answers(kSlot2ReadsCard);
    const std::vector<std::string> expected = {"read: 0 directory " + elsewhere_.path(), "host: ended"};
    for (const char* how : {"steer", "hold"}) {
        SCOPED_TRACE(how);
        ProgramRun run = Host("squat " + Quoted(Dll()) + " " + Quoted(elsewhere_.path()) + " " +
                              Quoted(station_.path()) + " " + how);
        EXPECT_EQ(LinesStartingWith(run, {"read: ", "host: "}), expected);
    }
}

// Eight threads calling at once for some seconds: the calls take turns in the
// order they came, so no thread waits while the others call again and again.
// A fair share is an eighth of the calls; a thread that gets a tenth of the
// busiest one's count has had its turns.
TEST_F(Workstation, ThreadsCallingAtOnceEachGetTheirTurns) {
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    ProgramRun run = Host("contend " + Quoted(Dll()) + " 8 3");
    std::vector<std::string> told = LinesStartingWith(run, {"calls: "});
    ASSERT_EQ(told.size(), 1u) << run.exitCode;
    long fewest = 0;
    long most = 0;
    ASSERT_EQ(std::sscanf(told[0].c_str(), "calls: fewest %ld most %ld", &fewest, &most), 2) << told[0];
    EXPECT_GT(most, 0) << told[0];
    EXPECT_GE(fewest * 10, most) << told[0];
}

// "Load, read, free" for every read, as many VB, Delphi and C# wrappers do:
// after 1,200 cycles, on one thread or each on a new one, the process has as
// many free TLS slots and its next handle the same value as after 10. The
// driver is the behaving one, which takes nothing of the kind itself (the
// simulated drivers' own run time leaks as the library's would unpinned).
TEST_F(Workstation, LoadReadFreeCyclesLeakNothing) {
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    for (const char* mode : {"same", "new-thread"}) {
        SCOPED_TRACE(mode);
        ProgramRun run = Host("cycles " + Quoted(Dll()) + " 1200 " + mode);
        std::vector<std::string> told = LinesStartingWith(run, {"reads not 0: ", "free TLS slots: ", "fresh handle: "});
        ASSERT_EQ(told.size(), 3u);
        EXPECT_EQ(told[0], "reads not 0: 0");
        auto same = [](const std::string& line) {
            const std::string values = line.substr(line.find(": ") + 2);
            const std::size_t blank = values.find(' ');
            return values.substr(0, blank) == values.substr(blank + 1);
        };
        EXPECT_TRUE(same(told[1])) << told[1];
        EXPECT_TRUE(same(told[2])) << told[2];
    }
}

// UTF-16 text of UTF-8 bytes.
std::wstring Wide(const std::string& utf8) {
    std::wstring wide(utf8.size() + 1, L'\0');
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                                     static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return wide;
}

// The library in a folder whose name the ANSI code page holds only in part,
// or whose path is longer in GBK than the 259 bytes an ANSI module path
// keeps: the folder is taken whole, in UTF-16, and the read uses its own
// hsmconfig.ini and drivers.
TEST_F(Workstation, ReadsFromAFolderOfAnyName) {
    std::string longChinese;
    for (int i = 0; i < 150; ++i) longChinese += "\xE8\xAF\xBB";  // "读"
    const struct {
        const char* name;
        std::string folder;  // UTF-8
    } cases[] = {
        {"Chinese", "\xE8\xAF\xBB\xE5\x8D\xA1\xE5\x99\xA8"},
        {"Korean", "\xEC\xB9\xB4\xEB\x93\x9C \xEB\xA6\xAC\xEB\x8D\x94"},
        {"emoji", "reader \xF0\x9F\x92\xB3"},
        {"Latin letters GBK lacks", "\xC3\x91" "and\xC3\xBA"},
        {"longer than 259 bytes in GBK", longChinese},
    };
    Config(kDirectReadConfigText);
    Answers(kSlot2ReadsCardText);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring folder = Wide(station_.path()) + L"\\" + Wide(c.folder);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        const char* const files[] = {"tolvar_reader.dll", "hsmconfig.ini", kDriverFiles[0], kDriverFiles[1]};
        for (const char* file : files)
            ASSERT_TRUE(CopyFileW(Wide(station_ / file).c_str(), (folder + L"\\" + Wide(file)).c_str(), FALSE));
        SetEnvironmentVariableW(L"TOLVAR_TEST_LIBRARY", (folder + L"\\tolvar_reader.dll").c_str());
        ProgramRun run = Host("read-wide");
        SetEnvironmentVariableW(L"TOLVAR_TEST_LIBRARY", nullptr);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), "Tolvar_ReadCard: 0");
        for (const char* file : files) DeleteFileW((folder + L"\\" + Wide(file)).c_str());
        RemoveDirectoryW(folder.c_str());
    }
}

// A library in a folder whose name ends in "." or a blank (a \\?\ path makes
// one): Windows drops that ending from every other path, so the files beside
// the library would be its sibling's. The read refuses it, -999, saying why on
// the FullPath: line, and reads nothing of the sibling (this workstation, whose
// configuration names no slot); the diagnosis predicts as much.
TEST_F(Workstation, AFolderWhoseNameEndsInADotIsRefused) {
    Config("[Server]\r\nHSM=7\r\n[device]\r\nsearch=9\r\n");
    WriteFile(station_ / "own.ini", kDirectReadConfigText);
    // The sibling has every driver, and slot 2 would read a card.
    Answers(kSlot2ReadsCardText);
    for (const char* ending : {".", " "}) {
        SCOPED_TRACE(std::string("ending \"") + ending + "\"");
        const std::wstring folder = L"\\\\?\\" + Wide(station_.path()) + Wide(ending);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        const char* const files[] = {"tolvar_reader.dll", kDriverFiles[0], kDriverFiles[1]};
        for (const char* file : files)
            ASSERT_TRUE(CopyFileW(Wide(station_ / file).c_str(), (folder + L"\\" + Wide(file)).c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(Wide(station_ / "own.ini").c_str(), (folder + L"\\hsmconfig.ini").c_str(), FALSE));
        const std::wstring library = L" --library \"" + folder + L"\\tolvar_reader.dll\"";
        SetEnvironmentVariableW(L"TOLVAR_TEST_LIBRARY", (folder + L"\\tolvar_reader.dll").c_str());
        ProgramRun run = Host("read-wide");
        SetEnvironmentVariableW(L"TOLVAR_TEST_LIBRARY", nullptr);
        const std::wstring tool = AnsiWide(Quoted(WindowsPath(TOLVAR_READ_TOOL)));
        ProgramRun test = RunProgram(tool + L" --test-connect" + library, elsewhere_.path(), elsewhere_ / "out.txt");
        ProgramRun diagnosis = RunProgram(tool + L" --diagnose" + library, elsewhere_.path(), elsewhere_ / "out.txt");
        for (const char* file : files) DeleteFileW((folder + L"\\" + Wide(file)).c_str());
        DeleteFileW((folder + L"\\hsmconfig.ini").c_str());
        RemoveDirectoryW(folder.c_str());
        const std::string why = "the library's folder " + station_.path() + ending + "\\ has a name that ends in "
                                "\".\" or a blank, which Windows drops from the paths it is given: its hsmconfig.ini "
                                "and drivers would be taken from another folder";
        const std::vector<std::string> expected = {"FullPath:(" + why + ")", "Tolvar_ReadCard: -999"};
        EXPECT_EQ(LinesStartingWith(run, {"FullPath:", "Tolvar_ReadCard: "}), expected);
        EXPECT_EQ(test.lines, std::vector<std::string>{"TestConnect: -998"});
        // The diagnosis predicts the read's code, and takes nothing of the sibling's.
        const std::vector<std::string> diagnosed = {"fail " + why + ": every card read ends -999",
                                                    "fail card read: ends -999, whatever the readers answer"};
        EXPECT_EQ(LinesStartingWith(diagnosis, {"fail ", "warn ", "ok   configuration"}), diagnosed);
    }
}

// tolvar-read.exe beside the DLL in a folder whose name the ANSI code page
// lacks in part ("Ñandú" under 936), with the user's temporary folder there
// too: it loads the DLL beside it, or the one --library names, shows what the
// DLL printed, and diagnoses the workstation there.
TEST_F(Workstation, TheToolChecksAWorkstationInAFolderOfAnyName) {
    Config(kDirectReadConfigText);
    Answers(kSlot2ReadsCardText);
    const std::wstring folder = Wide(station_.path()) + L"\\" + Wide("\xC3\x91" "and\xC3\xBA");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring tool = folder + L"\\tolvar-read.exe";
    ASSERT_TRUE(CopyFileW(AnsiWide(WindowsPath(TOLVAR_READ_TOOL)).c_str(), tool.c_str(), FALSE));
    const char* const files[] = {"tolvar_reader.dll", "hsmconfig.ini", kDriverFiles[0], kDriverFiles[1]};
    for (const char* file : files)
        ASSERT_TRUE(CopyFileW(Wide(station_ / file).c_str(), (folder + L"\\" + Wide(file)).c_str(), FALSE));
    wchar_t temp[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH);
    SetEnvironmentVariableW(L"TEMP", folder.c_str());
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    const struct {
        const char* name;
        std::wstring arguments;
        const char* line;  // one of the lines it prints
    } cases[] = {
        {"the DLL beside it", L" --raw", "Tolvar_ReadCard: 0"},
        {"the DLL by --library", L" --raw --library \"" + folder + L"\\tolvar_reader.dll\"", "Tolvar_ReadCard: 0"},
        {"its diagnosis", L" --diagnose --read --raw", "ok   Tolvar_ReadCard: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run = RunProgram(L"\"" + tool + L"\"" + c.arguments, elsewhere_.path(), elsewhere_ / "out.txt");
        std::string output;
        for (const std::string& line : run.lines) output += line + "\n";
        EXPECT_NE(output.find(std::string(c.line) + "\n"), std::string::npos) << output;
        // What the DLL printed was captured: its FullPath: line is there ("Ñ"
        // is "?" in GBK, "ú" its own character).
        EXPECT_NE(output.find("\\?and\xA8\xB2\\./hsmconfig.ini\n"), std::string::npos) << output;
        EXPECT_EQ(run.exitCode, 0u) << output;
    }
    SetEnvironmentVariableW(L"TEMP", temp);
    SetEnvironmentVariableW(L"TMP", temp);
    DeleteFileW(tool.c_str());
    for (const char* file : files) DeleteFileW((folder + L"\\" + Wide(file)).c_str());
    RemoveDirectoryW(folder.c_str());
}

// A driver that lets the host call again on the same thread while it runs:
// the inner call is refused at once and touches no driver; the read goes on.
TEST_F(Workstation, ACallBackFromADriverIsRefusedAtOnce) {
    const std::string refused =
        "{\"Message\":\"\xB6\xC1\xBF\xA8\xB5\xF7\xD3\xC3\xCE\xB4\xBD\xE1\xCA\xF8\xA3\xAC\xB2\xBB"
        "\xC4\xDC\xD6\xD8\xC8\xEB\",\"Success\":false,\"errcode\":-994}";
    const struct {
        const char* innerExport;
        std::string event;
    } cases[] = {{"TestConnect", "reenter TestConnect -994"},
                 {"Tolvar_ReadCard", "reenter Tolvar_ReadCard -994 " + refused}};
    Config(kDirectReadConfig);
    ASSERT_TRUE(CopyFileA((WindowsPath(TOLVAR_SIM_DRIVER_DIR) + "\\reentering\\SSCardDriver_DC_Tolvar.dll").c_str(),
                          (station_ / "SSCardDriver_DC_Tolvar.dll").c_str(), FALSE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.innerExport);
        const std::string events = station_ / "events.log";
        Answers(std::string(kSlot2ReadsCard) + "iReadCardBas.reenter=" + c.innerExport +
                "\r\n[reenter]\r\nlibrary=" + Dll() + "\r\n[log]\r\nfile=" + events + "\r\n");
        ProgramRun run = ReadTool("");
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), "Tolvar_ReadCard: 0");
        const std::vector<std::string> expected = {
            "load 1", "iReadCardBas 1 3", "free 1", "load 2", "iReadCardBas 2 3", c.event, "free 2"};
        EXPECT_EQ(Lines(ReadFile(events)), expected);
        DeleteFileA(events.c_str());
    }
}

TEST_F(Workstation, TestConnectAnswersFromTheDriversBesideTheLibrary) {
    struct Case {
        const char* name;
        const char* answers;
        const char* missingDriver;
        const char* line;
    };
    const Case cases[] = {
        {"no slot has a reader", "", nullptr, "TestConnect: -997"},
        {"slot 3 answers a failure", "[slot3]\r\niReadCardBas=-5\r\n", nullptr, "TestConnect: 0"},
        {"slot 2 is missing", "[slot3]\r\niReadCardBas=0\r\n", "SSCardDriver_DC_Tolvar.dll",
         "TestConnect: -998"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answers(c.answers);
        if (c.missingDriver) RemoveDriver(c.missingDriver);
        ProgramRun run = ReadTool(" --test-connect");
        EXPECT_EQ(run.lines, std::vector<std::string>{c.line});
    }
}

// An ACL entry that lets every user write a file: what another account
// writes into hsmconfig.ini steers the host's reads, so the diagnosis warns.
TEST_F(Workstation, DiagnoseWarnsOfAConfigurationEveryoneMayWrite) {
    Config(kDirectReadConfig);
    const std::string config = station_ / "hsmconfig.ini";
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    EXPLICIT_ACCESSA grant{};
    grant.grfAccessPermissions = FILE_GENERIC_WRITE | FILE_GENERIC_READ;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = reinterpret_cast<LPSTR>(everyone);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclA(1, &grant, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    const DWORD set = SetNamedSecurityInfoA(const_cast<char*>(config.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));

    ProgramRun run = ReadTool(" --diagnose");
    const std::string warning = "warn configuration " + station_.path() + "\\./hsmconfig.ini" +
                                " can be written by other users (its ACL lets Everyone write)";
    bool found = false;
    for (const std::string& line : run.lines) found = found || line.rfind(warning, 0) == 0;
    EXPECT_TRUE(found) << testing::PrintToString(run.lines);
}

// tolvar-read --diagnose on a workstation whose slot 1 holds a driver that
// the library cannot use: the finding line tells why, and the exit status
// that a read would fail.
TEST_F(Workstation, DiagnoseTellsWhyADriverDoesNotLoad) {
    struct Case {
        const char* name;
        std::string driver;  // in slot 1's place; "" keeps the simulated one
        const char* line;    // the start of slot 1's finding
        const char* reason;  // a part of it
        DWORD exitCode;
    };
    const std::string drivers = WindowsPath(TOLVAR_SIM_DRIVER_DIR);
    const Case cases[] = {
        // The simulated driver works, but has no place on a workstation.
        {"a healthy workstation", "", "warn slot 1 SSCardDriver_MH_Tolvar.dll: beside the library, loads;",
         "exports iReadCardBas, iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2; a simulated driver, never to be "
         "left on a workstation", 0},
        {"a driver needing a DLL that is not installed", WindowsPath(TOLVAR_NEEDS_DEPENDENCY_DRIVER),
         "fail slot 1 SSCardDriver_MH_Tolvar.dll: beside the library, does not load: ",
         "(error 126): a DLL it depends on is missing", 1},
        {"a 64-bit driver beside the 32-bit library", WindowsPath(TOLVAR_X86_64_DRIVER),
         "fail slot 1 SSCardDriver_MH_Tolvar.dll: beside the library, does not load: ",
         "(error 193): not a 32-bit Windows DLL (a driver of the wrong architecture?)", 1},
        {"a DLL without iReadCardBas", drivers + "\\not-a-driver\\SSCardDriver_MH_Tolvar.dll",
         "fail slot 1 SSCardDriver_MH_Tolvar.dll: beside the library, loads;",
         "lacks iReadCardBas: not a reader driver; every card read ends -998", 1},
    };
    Config(kDirectReadConfig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.driver.empty()) {
            ASSERT_TRUE(CopyFileA(c.driver.c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
        }
        ProgramRun run = ReadTool(" --diagnose");
        bool found = false;
        for (const std::string& line : run.lines)
            found = found || (line.rfind(c.line, 0) == 0 && line.find(c.reason) != std::string::npos);
        std::string output;
        for (const std::string& line : run.lines) output += line + "\n";
        EXPECT_TRUE(found) << output;
        EXPECT_EQ(run.exitCode, c.exitCode) << output;
    }
}

// The system's words for an error, in UTF-8, as FormatMessage gives them
// without the line end.
std::string SystemWordsInUtf8(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length ? std::wstring(text, length) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ' || wide.back() == L'.'))
        wide.pop_back();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                            nullptr);
    return utf8;
}

// The library's trace lines on standard error are in the ANSI code page,
// the system's reason among them (Chinese on a Chinese Windows): the --json
// document and a --utf8 console get them converted, not as "?".
TEST_F(Workstation, TraceLinesComeOutAsUtf8) {
    RemoveDriver(kDriverFiles[0]);
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=2\r\n");
    Answers(kSlot2ReadsCard);
    const std::string reason = SystemWordsInUtf8(ERROR_MOD_NOT_FOUND);
    ASSERT_FALSE(reason.empty());
    for (const char* output : {" --json", " --utf8"}) {
        SCOPED_TRACE(output);
        ProgramRun run = RunProgram(Quoted(WindowsPath(TOLVAR_READ_TOOL)) + " --diagnose --read" + output +
                                        " --library " + Quoted(Dll()),
                                    elsewhere_.path(), elsewhere_ / "out.txt");
        std::string text;
        for (const std::string& line : run.lines) text += line + "\n";
        EXPECT_NE(text.find("SSCardDriver_MH_Tolvar.dll): " + reason + " (error 126)"),
                  std::string::npos)
            << text;
    }
}

// A vendor's driver built __cdecl by mistake: the read survives it, and
// --diagnose --read tells which entry point of which file it was.
TEST_F(Workstation, DiagnoseReadTellsOfADriverBuiltCdecl) {
    const std::string cdeclDrivers = WindowsPath(TOLVAR_SIM_DRIVER_DIR) + "\\cdecl\\";
    for (const char* driver : kDriverFiles)
        ASSERT_TRUE(CopyFileA((cdeclDrivers + driver).c_str(), (station_ / driver).c_str(), FALSE));
    Config(kDirectReadConfig);
    Answers(kSlot2ReadsCard);
    ProgramRun run = ReadTool(" --diagnose --read");
    std::string output;
    for (const std::string& line : run.lines) output += line + "\n";
    for (const char* driver : {"SSCardDriver_MH_Tolvar.dll", "SSCardDriver_DC_Tolvar.dll"}) {
        const std::string finding = std::string("warn ") + driver +
                                    " iReadCardBas left its arguments on the stack: built as __cdecl, not "
                                    "__stdcall: the library keeps its stack, the vendor should fix it";
        EXPECT_NE(output.find(finding + "\n"), std::string::npos) << output;
    }
    EXPECT_NE(output.find("ok   Tolvar_ReadCard: 0\n"), std::string::npos) << output;
}

// A vendor's driver whose entry point takes more off the stack than the
// arguments it was given: the read survives it, and --diagnose --read tells
// it as it is, not as a __cdecl build.
TEST_F(Workstation, DiagnoseReadTellsOfADriverDeclaredWithOtherArguments) {
    Config("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    ASSERT_TRUE(
        CopyFileA(WindowsPath(TOLVAR_WRONG_ARGUMENTS_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    ProgramRun run = ReadTool(" --diagnose --read");
    std::string output;
    for (const std::string& line : run.lines) output += line + "\n";
    EXPECT_NE(output.find("warn SSCardDriver_MH_Tolvar.dll iReadCardBas took 12 bytes of arguments off the stack, "
                          "not 8: declared with other arguments than the library's: the library keeps its stack, "
                          "the vendor should fix it\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("__cdecl"), std::string::npos) << output;
    EXPECT_NE(output.find("ok   Tolvar_ReadCard: 0\n"), std::string::npos) << output;
}

// With --utf8 the lines the DLL prints itself are converted too: they are
// taken from the C run time's descriptors that the DLL shares with the tool.
TEST_F(Workstation, TheLibrarysOwnLinesAreShownAsUtf8) {
    Config("[Server]\r\nHSM=1\r\nHostName=127.0.0.1\r\nPort=1\r\n[device]\r\nsearch=1\r\n");
    Answers("[slot1]\r\niReadCardBas=-24\r\niReadCardBas_HSM_Step1=0\r\n"
            "iReadCardBas_HSM_Step1.text=a|b|c|d|e|f|g|h|i|j|\r\n");
    ProgramRun run = RunProgram(Quoted(WindowsPath(TOLVAR_READ_TOOL)) + " --utf8 --library " + Quoted(Dll()),
                                elsewhere_.path(), elsewhere_ / "out.txt");
    ASSERT_GE(run.lines.size(), 7u);
    EXPECT_EQ(run.lines[0], "FullPath:" + station_.path() + "\\./hsmconfig.ini");
    // "调用加密机服务失败" in UTF-8, on the service result's line.
    bool converted = false;
    for (const std::string& line : run.lines)
        converted = converted || line.rfind("\xE8\xB0\x83\xE7\x94\xA8\xE5\x8A\xA0\xE5\xAF\x86", 0) == 0;
    EXPECT_TRUE(converted);
    // The DLL's fault reports on standard error come out with the rest of what
    // it printed, before the document and the code, not when the tool exits.
    auto firstStarting = [&](const std::string& start) {
        std::size_t i = 0;
        while (i < run.lines.size() && run.lines[i].rfind(start, 0) != 0) ++i;
        return i;
    };
    const std::size_t fault = firstStarting("SOAP 1.1 fault");
    ASSERT_LT(fault, run.lines.size());
    EXPECT_LT(fault, firstStarting("Tolvar_ReadCard: "));
    EXPECT_EQ(run.exitCode, 1u);
}

TEST_F(Workstation, VersionTellsTheToolsVersionAndTheDllsVersionResource) {
    ProgramRun run = ReadTool(" --version");
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], std::string("tolvar-read ") + TOLVAR_VERSION);
    EXPECT_EQ(run.lines[1].rfind("library " + Dll() + ": ", 0), 0u) << run.lines[1];
    // The DLL's version resource, or the words for its absence.
    const bool told = run.lines[1].find(": file version ") != std::string::npos ||
                      run.lines[1].find(": no version resource") != std::string::npos;
    EXPECT_TRUE(told) << run.lines[1];
    EXPECT_EQ(run.exitCode, 0u);
}

// A DLL of slot 1's driver name planted where Windows' search for a bare name
// looks, beside the host's program (before the DLL directory) or in a folder
// on PATH, never runs, whether slot 1's genuine driver is beside the library
// or not: the read and TestConnect take the genuine one or end -998, also on a
// workstation of slot 2, whose presence test probes slot 1 first. The
// diagnosis, which loads nothing from there either, names the folder.
TEST_F(Workstation, APlantedDriverNeverRuns) {
    enum class Planted { BesideTheHost, OnPath };
    const struct {
        const char* name;
        Planted where;
        std::vector<int> beside;  // the slots whose genuine drivers are beside the library
        const char* search;
        int readCode;
        int testConnectCode;
    } cases[] = {
        {"beside the host, slot 1 beside the library", Planted::BesideTheHost, {1}, "1", 0, 0},
        {"beside the host, slot 1 missing", Planted::BesideTheHost, {}, "1", -998, -998},
        {"beside the host, a slot-2 workstation", Planted::BesideTheHost, {2}, "2", 0, -998},
        {"on PATH, slot 1 beside the library", Planted::OnPath, {1}, "1", 0, 0},
        {"on PATH, slot 1 missing", Planted::OnPath, {}, "0", -998, -998},
        {"on PATH, a slot-2 workstation", Planted::OnPath, {2}, "2", 0, -998},
    };
    const std::string drivers = WindowsPath(TOLVAR_SIM_DRIVER_DIR) + "\\full\\";
    const std::string mark = elsewhere_ / "planted.mark";
    SetEnvironmentVariableA("TOLVAR_TEST_PLANTED_MARK", mark.c_str());
    char path[32767] = {};
    GetEnvironmentVariableA("PATH", path, sizeof path);
    Answers("[slot1]\r\niReadCardBas=0\r\niReadCardBas.text=a|b|c|d|genuine|f|g|h|i|j|k|\r\n"
            "[slot2]\r\niReadCardBas=0\r\niReadCardBas.text=a|b|c|d|genuine|f|g|h|i|j|k|\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int slot = 1; slot <= 4; ++slot) RemoveDriver(kDriverFiles[slot - 1]);
        for (int slot : c.beside)
            ASSERT_TRUE(CopyFileA((drivers + kDriverFiles[slot - 1]).c_str(), (station_ / kDriverFiles[slot - 1]).c_str(), FALSE));
        Config(std::string("[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=") + c.search + "\r\n");
        Folder host("host");
        Folder onPath("on-path");
        const std::string tool = host / "tolvar-read.exe";
        ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_READ_TOOL).c_str(), tool.c_str(), FALSE));
        const Folder& plantedIn = c.where == Planted::BesideTheHost ? host : onPath;
        ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_PLANTED_DRIVER).c_str(), (plantedIn / kDriverFiles[0]).c_str(), FALSE));
        SetEnvironmentVariableA("PATH", (onPath.path() + ";" + path).c_str());
        auto run = [&](const std::string& arguments) {
            return RunProgram(Quoted(tool) + " --raw --library " + Quoted(Dll()) + arguments, elsewhere_.path(),
                              elsewhere_ / "out.txt");
        };
        const ProgramRun read = run("");
        const ProgramRun presence = run(" --test-connect");
        const ProgramRun diagnosis = run(" --diagnose");
        SetEnvironmentVariableA("PATH", path);
        ASSERT_FALSE(read.lines.empty());
        EXPECT_EQ(read.lines.back(), "Tolvar_ReadCard: " + std::to_string(c.readCode));
        if (c.readCode == 0) {
            EXPECT_NE(read.lines[read.lines.size() - 2].find("\"Name\":\"genuine\""), std::string::npos);
        }
        ASSERT_FALSE(presence.lines.empty());
        EXPECT_EQ(presence.lines.back(), "TestConnect: " + std::to_string(c.testConnectCode));
        const std::string named = "; found in " + plantedIn.path() + "\\: copy it beside the library";
        bool told = false;
        for (const std::string& line : diagnosis.lines) told = told || line.find(named) != std::string::npos;
        EXPECT_EQ(told, c.testConnectCode != 0);
        EXPECT_EQ(GetFileAttributesA(mark.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted driver ran: " << ReadFile(mark);
        DeleteFileA(mark.c_str());
    }
    SetEnvironmentVariableA("TOLVAR_TEST_PLANTED_MARK", nullptr);
}

// A driver that crashed stays loaded (see above); a second copy of the
// library still reads through the driver beside it, not the first copy's
// one of the same name.
TEST_F(Workstation, AfterACaughtCrashASecondCopyReadsThroughItsOwnDriver) {
    const std::string searchConfig = "[Server]\r\nHSM=0\r\nHostName=h\r\nPort=1\r\n[device]\r\nsearch=1\r\n";
    Config(searchConfig);
    ASSERT_TRUE(CopyFileA(WindowsPath(TOLVAR_BEHAVING_DRIVER).c_str(), (station_ / kDriverFiles[0]).c_str(), FALSE));
    Folder copyB("station-b");
    ASSERT_NO_FATAL_FAILURE(FillSecondCopy(copyB, Dll()));
    WriteFile(copyB / "hsmconfig.ini", searchConfig);
    Answers("[slot1]\r\niReadCardBas=-7\r\niReadCardBas.text=copy B's own driver\r\n");
    ProgramRun run = Host("survive-crash - " + Quoted(Dll()) + " TOLVAR_TEST_DRIVER_CRASH " +
                          Quoted(copyB / "tolvar_reader.dll"));
    const std::vector<std::string> expected = {"caught: c0000005", "same thread: -7", "other thread: -7"};
    EXPECT_EQ(LinesStartingWith(run, {"caught: ", "same thread: ", "other thread: "}), expected);
}

}  // namespace
