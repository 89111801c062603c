// A direct card read through the real library and the simulated drivers:
// configuration, driver choice, the flow's endings and the release of every
// driver that was loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

using Events = std::vector<std::string>;

const std::string kRecord = "110000|ID1|CN2|CIC3|NAME|ATR5|V6|20200101|20301231|PSAM9|TERM10|";
const std::string kRecordFields =
    R"("ATR":"ATR5","CanOpen":true,"CardIDCode":"CIC3","CardNum":"CN2","IDNum":"ID1",)";
const std::string kRecordFieldsAfterMessage =
    R"("Name":"NAME","PSAM_SN":"PSAM9","QHDM":"110000","ReValidEndDatesult":"20301231",)"
    R"("SSNum":"ID1",)";
const std::string kRecordFieldsAfterSuccess =
    R"("TerminalsNum":"TERM10","ValidStartDate":"20200101","Version":"V6")";

std::string DirectSuccessDocument() {
    return "{" + kRecordFields + "\"Message\":\"" + Gbk(L"Psam卡读卡成功") + "\"," +
           kRecordFieldsAfterMessage + "\"Success\":true," + kRecordFieldsAfterSuccess + "}\n";
}

Events Probed(std::initializer_list<int> slots) {
    Events events;
    for (int slot : slots) {
        std::string n = std::to_string(slot);
        events.insert(events.end(), {"load " + n, "iReadCardBas " + n + " 3", "free " + n});
    }
    return events;
}

class CardReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws.InstallDrivers({1, 2, 3, 4});
        for (int slot : {1, 2, 3, 4}) ws.SetAnswer(slot, "iReadCardBas", -11, "no reader");
    }
    Workstation ws;
};

TEST_F(CardReadTest, PrintsTheConfigurationPathAndSettingsInOrder) {
    ws.WriteConfig("0", "2", "hsm.example", "9006");
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    CardRead read = ws.ReadCard();
    std::string dir = ws.dir().string() + "/";
    EXPECT_EQ(read.console, "FullPath:" + dir + "./hsmconfig.ini\n0\nhsm.example\n9006\n"
                            "http://hsm.example:9006/WebServiceTz/services/callBusiness\n2\n");
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.document, DirectSuccessDocument());
}

TEST_F(CardReadTest, MissingConfigurationEndsBeforeAnyDriver) {
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -999);
    EXPECT_EQ(read.document, FailureDocument(Gbk(L"加载hsmconfig.ini失败"), -999));
    EXPECT_EQ(read.console, "FullPath:" + ws.dir().string() + "/./hsmconfig.ini\n");
    EXPECT_EQ(ws.TakeEvents(), Events{});
}

// A configuration that is no regular file (a FIFO no one writes, a link to
// /dev/zero) or is past 64 KiB is not read: the read ends -999 at once, and
// the trace says why. Without the check a FIFO holds the read (and the call
// lock) for ever.
TEST_F(CardReadTest, OnlyARegularConfigurationOfAtMost64KiBIsRead) {
    const std::filesystem::path config = ws.dir() / "hsmconfig.ini";
    const std::string missing = FailureDocument(Gbk(L"加载hsmconfig.ini失败"), -999);
    const std::string direct = "[Server]\nHSM=0\n[device]\nsearch=2\n";
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);

    ws.WriteConfigText(direct + std::string(65536 - direct.size(), ';'));
    EXPECT_EQ(ws.ReadCard().code, 0);
    ws.TakeEvents();
    ws.WriteConfigText(direct + std::string(65536 - direct.size() + 1, ';'));
    SetEnvironment("TOLVAR_TRACE", "1");
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.code, -999);
    EXPECT_EQ(read.document, missing);
    EXPECT_EQ(errors, "tolvar: " + ws.dir().string() + "/./hsmconfig.ini: larger than 65536 bytes: not read, as if missing\n");

    std::filesystem::remove(config);
    std::filesystem::create_symlink("/dev/zero", config);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws.ReadCard().document, missing);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not a regular file"), std::string::npos);

    std::filesystem::remove(config);
    ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    auto fifoRead = std::async(std::launch::async, [&] { return ws.ReadCard(); });
    if (fifoRead.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        close(open(config.c_str(), O_WRONLY | O_NONBLOCK));  // lets the held read go
        FAIL() << "a FIFO as hsmconfig.ini held the read";
    }
    read = fifoRead.get();
    errors = testing::internal::GetCapturedStderr();
    SetEnvironment("TOLVAR_TRACE", "");
    EXPECT_EQ(read.code, -999);
    EXPECT_EQ(read.document, missing);
    EXPECT_EQ(errors, "tolvar: " + ws.dir().string() + "/./hsmconfig.ini: not a regular file: not read, as if missing\n");
    EXPECT_EQ(ws.TakeEvents(), Events{});
}

TEST_F(CardReadTest, DirectoryNamedLikeTheConfigurationReadsAsEmpty) {
    std::filesystem::create_directory(ws.dir() / "hsmconfig.ini");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -998);
    EXPECT_EQ(read.document, FailureDocument(Gbk(L"加载读卡动态库失败"), -998));
    EXPECT_EQ(read.console, "FullPath:" + ws.dir().string() +
                                "/./hsmconfig.ini\n\n\n\nhttp://:/WebServiceTz/services/callBusiness\n\n");
    EXPECT_EQ(ws.TakeEvents(), Events{});
}

TEST_F(CardReadTest, SettingsFollowTheProfileRules) {
    std::string longHost(300, 'h');
    ws.WriteConfigText("; workstation 7\n[SERVER]\n  hsm = 1 \nHOSTNAME=" + longHost +
                       "\nport=\"9006\"\n[Device]\nSearch=2\n");
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0);
    std::string host(253, 'h');
    EXPECT_NE(read.console.find("\n1\n" + host + "\n9006\nhttp://" + host + ":9006/"),
              std::string::npos)
        << read.console;
}

TEST_F(CardReadTest, TheConfigurationIsFoundWhateverTheCurrentDirectory) {
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    CardRead read = ws.ReadCard();
    std::filesystem::current_path(before);
    EXPECT_EQ(read.code, 0);
}

// The files of the workstation are the ones beside the path the host loaded
// the library by: made absolute, never resolved through a symbolic link.
TEST(ModuleLocationTest, FilesAreLookedForBesideThePathTheHostLoaded) {
    for (LibraryPlacement placement :
         {LibraryPlacement::CopyByRelativePath, LibraryPlacement::CopyByDotSlashPath,
          LibraryPlacement::LinkToCopyElsewhere, LibraryPlacement::CopyByDotSlashFolderPath,
          LibraryPlacement::CopyInOneLetterFolder}) {
        SCOPED_TRACE(static_cast<int>(placement));
        Workstation ws(placement);
        ws.InstallDrivers({1});
        ws.WriteConfig("0", "1");
        ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
        // Beside the link's target: a configuration that would name slot 2.
        std::filesystem::create_directories(ws.dir() / "elsewhere");
        std::ofstream(ws.dir() / "elsewhere" / "hsmconfig.ini") << "[Server]\nHSM=0\n[device]\nsearch=2\n";
        CardRead read = ws.ReadCard();
        EXPECT_EQ(read.console.substr(0, read.console.find('\n')),
                  "FullPath:" + ws.dir().string() + "/./hsmconfig.ini");
        EXPECT_EQ(read.code, 0);
        EXPECT_EQ(ws.TakeEvents(), Probed({1}));
    }
}

// A library loaded by a relative path whose absolute form is longer than the
// system's path limit names its files in its own folder, by the path as it
// was given, never in the host's current directory.
TEST(ModuleLocationTest, APathTooLongToMakeAbsoluteStaysAsGiven) {
    namespace fs = std::filesystem;
    const std::string level(200, 'd');
    constexpr int kHostLevels = 10;     // the host's current directory, about 2,000 bytes deep
    constexpr int kLibraryLevels = 11;  // and the library about 2,200 bytes below it
    const fs::path before = fs::current_path();
    const fs::path base = fs::temp_directory_path() / ("tolvar-deep-" + std::to_string(getpid()));
    fs::create_directory(base);
    fs::current_path(base);
    for (int i = 0; i < kHostLevels; ++i) {
        fs::create_directory(level);
        fs::current_path(level);
    }
    std::ofstream("hsmconfig.ini") << "[device]\nsearch=7\n";  // the host's, not the library's
    std::string folder;
    for (int i = 0; i < kLibraryLevels; ++i) fs::create_directory(folder += level + "/");
    fs::copy_file(TOLVAR_LIBRARY_PATH, folder + "libtolvar_reader.so");
    std::ofstream(folder + "hsmconfig.ini") << "[device]\nsearch=1\n";

    std::string console;
    if (void* library = dlopen((folder + "libtolvar_reader.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {
        auto readCard = reinterpret_cast<int (*)(char*)>(dlsym(library, "Tolvar_ReadCard"));
        std::vector<char> document(TOLVAR_READER_MIN_BUFFER_SIZE);
        testing::internal::CaptureStdout();
        readCard(document.data());
        console = testing::internal::GetCapturedStdout();
        dlclose(library);
    } else {
        ADD_FAILURE() << dlerror();
    }
    // Removed by paths relative to the current directory: none is too long.
    fs::remove_all(level);
    for (int i = 0; i < kHostLevels; ++i) fs::current_path("..");
    fs::remove_all(level);
    fs::current_path(before);
    fs::remove(base);

    EXPECT_EQ(console.substr(0, console.find('\n')), "FullPath:" + folder + "./hsmconfig.ini");
    EXPECT_NE(console.find("\n1\n"), std::string::npos) << "not the library's search=1";
}

struct SearchCase {
    std::string search;
    int boundSlot;  // 0: none
};
void PrintTo(const SearchCase& c, std::ostream* os) { *os << '"' << c.search << '"'; }

class SearchTest : public CardReadTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, SearchNamesTheSlotByItsDecimalValue) {
    ws.WriteConfig("0", GetParam().search);
    for (int slot : {1, 2, 3, 4}) ws.SetAnswer(slot, "iReadCardBas", 70 + slot, "slot text");
    CardRead read = ws.ReadCard();
    int slot = GetParam().boundSlot;
    if (slot == 0) {
        EXPECT_EQ(read.code, -998);
        EXPECT_EQ(ws.TakeEvents(), Events{});
    } else {
        EXPECT_EQ(read.code, 70 + slot);
        EXPECT_EQ(ws.TakeEvents(), Probed({slot}));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SearchTest,
                         ::testing::Values(SearchCase{"2", 2}, SearchCase{"02", 2},
                                           SearchCase{"2x", 2}, SearchCase{"+3", 3},
                                           SearchCase{"4", 4}, SearchCase{"00", 0},
                                           SearchCase{"x", 0}, SearchCase{"", 0},
                                           SearchCase{"5", 0}, SearchCase{"-1", 0},
                                           SearchCase{"99999999999", 0}));

TEST_F(CardReadTest, ProbeStopsAtTheFirstLibraryThatDoesNotLoad) {
    ws.WriteConfig("0", "0");
    ws.RemoveDriver(2);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -998);
    EXPECT_EQ(read.document, FailureDocument(Gbk(L"加载读卡动态库失败"), -998));
    EXPECT_EQ(ws.TakeEvents(), Probed({1}));
}

TEST_F(CardReadTest, ProbeWithNoReaderLoadsAndFreesEverySlotInOrder) {
    ws.WriteConfig("0", "0");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -997);
    EXPECT_EQ(read.document, FailureDocument(Gbk(L"未检测到支持的读卡器设备"), -997));
    EXPECT_EQ(ws.TakeEvents(), Probed({1, 2, 3, 4}));
}

TEST_F(CardReadTest, ProbeUsesTheFirstSlotThatAnswersAndNeverLoadsTheRest) {
    ws.WriteConfig("0", "0");
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 0);
    EXPECT_EQ(read.document, DirectSuccessDocument());
    EXPECT_EQ(ws.TakeEvents(), Probed({1, 2}));
}

TEST_F(CardReadTest, ProbedSlotsShareOneBufferAndOnlyTheAnsweringTextCounts) {
    ws.WriteConfig("0", "0");
    ws.SetAnswer(1, "iReadCardBas", -11, "a long text left by the first slot");
    ws.SetAnswer(2, "iReadCardBas", -7, "short");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -7);
    EXPECT_EQ(read.document, FailureDocument("short", -7));
}

struct EndingCase {
    const char* name;
    std::string hsm;
    int readResult;
    std::string driverText;
    int code;
    std::wstring message;  // empty: the driver's text
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class EndingTest : public CardReadTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTest, EachEndingEmitsItsDocumentAndReleasesTheDriverOnce) {
    const EndingCase& c = GetParam();
    ws.WriteConfig(c.hsm, "3");
    ws.SetAnswer(3, "iReadCardBas", c.readResult, c.driverText);
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, c.code);
    std::string message = c.message.empty() ? c.driverText : Gbk(c.message);
    if (c.code != 0) {
        EXPECT_EQ(read.document, FailureDocument(message, c.code));
    }
    EXPECT_EQ(ws.TakeEvents(), Probed({3}));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingTest,
    ::testing::Values(
        EndingCase{"NoReaderHasNoMeaningOutsideTheProbe", "0", -11, "no reader", -11, L""},
        EndingCase{"DriverFailureWithEmptyText", "0", 5, "", 5, L""},
        EndingCase{"HsmCodeWithoutHsmIsAFailure", "0", -2201, "need hsm", -2201, L""},
        EndingCase{"HsmOnButOrdinaryFailure", "1", -3, "card removed", -3, L""},
        EndingCase{"HsmOnAndReadOk", "1", 0, "a|b|c|d|e|f|g|h|i|j|k", 0, L""},
        EndingCase{"HsmTwo", "2", 0, "a|b|c|d|e|f|g|h|i|j|k", -996, L"读取读卡配置文件项出错"},
        EndingCase{"HsmEmpty", "", -2201, "x", -996, L"读取读卡配置文件项出错"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardReadTest, DirectReadSuccessDecodesTheRecordWithoutFinalBar) {
    ws.WriteConfig("1", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord.substr(0, kRecord.size() - 1));
    EXPECT_EQ(ws.ReadCard().document, DirectSuccessDocument());
}

TEST_F(CardReadTest, GbkNamesAndControlBytesComeThroughByteForByte) {
    ws.WriteConfig("0", "1");
    // A name whose second byte is "|", one whose second byte is a backslash,
    // and a control byte.
    std::string name = "\x96\x7C\xB0\x5C\x01";
    ws.SetAnswer(1, "iReadCardBas", 0, "a|b|c|d|" + name + "|f|g|h|i|j|k");
    std::string document = ws.ReadCard().document;
    EXPECT_NE(document.find("\"Name\":\"\x96\x7C\xB0\x5C\x5C\\u0001\","), std::string::npos) << document;
}

TEST_F(CardReadTest, UncommonCharacterListFileRepairsListedCharactersOnly) {
    // The list lives in the user's configuration folder, in UTF-8: here the
    // characters with the GBK bytes B0 5C and 81 5C. E4 5C is not listed.
    std::filesystem::path folder = ws.dir() / "config" / "Quillory" / "Jsoncpp";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "uncommon_character", std::ios::binary) << "\xE7\x99\xA8|\xE4\xB9\x97\n";
    SetEnvironment("XDG_CONFIG_HOME", (ws.dir() / "config").string());
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, "a|b|c|d|\xB0\x5C\x81\x5C\xE4\x5C|f|g|h|i|j|k");
    std::string document = ws.ReadCard().document;
    SetEnvironment("XDG_CONFIG_HOME", "");
    EXPECT_NE(document.find("\"Name\":\"\xB0\x5C\x81\x5C\xE4\x5C\x5C\","), std::string::npos)
        << document;
}

TEST_F(CardReadTest, DriverTextFillingTheWholeBufferIsBoundedToIt) {
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 9, std::string(1500, 'A'));
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, 9);
    EXPECT_EQ(read.document, FailureDocument(std::string(1024, 'A'), 9));
}

TEST_F(CardReadTest, NotAReaderDriverIsAFailedLoadAndIsNeverCalled) {
    ws.InstallDrivers({2}, "not-a-driver");
    ws.WriteConfig("0", "2");
    EXPECT_EQ(ws.ReadCard().code, -998);
    EXPECT_EQ(ws.TakeEvents(), (Events{"load 2", "free 2"}));
    ws.WriteConfig("0", "0");
    EXPECT_EQ(ws.ReadCard().code, -998);
    EXPECT_EQ(ws.TakeEvents(), (Events{"load 1", "iReadCardBas 1 3", "free 1", "load 2", "free 2"}));
}

// With TOLVAR_TRACE set, a library that is no reader driver is told on
// standard error in one line of its own.
TEST_F(CardReadTest, TraceTellsALibraryThatIsNotADriver) {
    ws.InstallDrivers({2}, "not-a-driver");
    ws.WriteConfig("0", "2");
    SetEnvironment("TOLVAR_TRACE", "1");
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    const std::string errors = testing::internal::GetCapturedStderr();
    SetEnvironment("TOLVAR_TRACE", "");
    EXPECT_EQ(read.code, -998);
    EXPECT_EQ(errors, "tolvar: " + DriverFileName(2) + " has no iReadCardBas: not a reader driver\n");
}

// TOLVAR_TRACE=2 adds one line per driver call, in the order of the calls:
// the entry point, its slot, its code and the time it took, never its text.
// TOLVAR_TRACE=1 keeps to the failures: a read that succeeds says nothing.
TEST_F(CardReadTest, TraceLevelTwoTellsEachDriverCallWithoutItsText) {
    ws.WriteConfig("0", "0");
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    SetEnvironment("TOLVAR_TRACE", "2");
    testing::internal::CaptureStderr();
    CardRead read = ws.ReadCard();
    const std::string calls = testing::internal::GetCapturedStderr();
    SetEnvironment("TOLVAR_TRACE", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ws.ReadCard().code, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    SetEnvironment("TOLVAR_TRACE", "");
    EXPECT_EQ(read.code, 0);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = calls.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(calls.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << calls;
    const std::pair<int, int> expected[] = {{1, -11}, {2, 0}};  // slot, code
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [slot, code] = expected[i];
        const std::string head = "tolvar: " + DriverFileName(slot) + " iReadCardBas (slot " + std::to_string(slot) +
                                 ") answered " + std::to_string(code) + " in ";
        ASSERT_EQ(lines[i].substr(0, head.size()), head) << lines[i];
        const std::string elapsed = lines[i].substr(head.size());
        ASSERT_GT(elapsed.size(), 3u) << lines[i];
        EXPECT_EQ(elapsed.substr(elapsed.size() - 3), " us") << lines[i];
        EXPECT_EQ(elapsed.find_first_not_of("0123456789"), elapsed.size() - 3) << lines[i];
    }
}

// A host that closed its standard input leaves descriptor 0 free, and the
// configuration file opens as descriptor 0: it is read like any other.
TEST_F(CardReadTest, AHostWithoutStandardInputStillReads) {
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    testing::internal::CaptureStdout();  // its file is open before descriptor 0 is freed
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    close(0);
    const int code = ws.ReadCardInto(buffer.data());
    dup2(savedInput, 0);
    close(savedInput);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::string(buffer.data()), DirectSuccessDocument());
    EXPECT_EQ(console.substr(console.find('\n') + 1),
              "0\n127.0.0.1\n9006\nhttp://127.0.0.1:9006/WebServiceTz/services/callBusiness\n1\n");
}

TEST_F(CardReadTest, HsmCodeWithADriverLackingTheStepsEndsAsTheDirectFailure) {
    ws.InstallDrivers({1}, "no-hsm-steps");
    ws.WriteConfig("1", "1");
    ws.SetAnswer(1, "iReadCardBas", -27272, "needs the hsm");
    CardRead read = ws.ReadCard();
    EXPECT_EQ(read.code, -27272);
    EXPECT_EQ(read.document, FailureDocument("needs the hsm", -27272));
    EXPECT_EQ(ws.TakeEvents(), Probed({1}));
}

TEST_F(CardReadTest, TwoReadsInARowAreAlike) {
    ws.WriteConfig("0", "0");
    ws.SetAnswer(3, "iReadCardBas", 0, kRecord);
    CardRead first = ws.ReadCard();
    CardRead second = ws.ReadCard();
    EXPECT_EQ(first.document, DirectSuccessDocument());
    EXPECT_EQ(second.document, first.document);
    EXPECT_EQ(second.console, first.console);
    EXPECT_EQ(ws.TakeEvents().size(), 2 * Probed({1, 2, 3}).size());
}

TEST_F(CardReadTest, NullBufferStillReturnsTheCode) {
    ws.WriteConfig("0", "4");
    ws.SetAnswer(4, "iReadCardBas", 0, kRecord);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ws.ReadCardInto(nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ws.TakeEvents(), Probed({4}));
}

TEST_F(CardReadTest, TheHostLocaleIsLeftAlone) {
    std::setlocale(LC_ALL, "C");
    std::string before = std::setlocale(LC_ALL, nullptr);
    ws.WriteConfig("0", "1");
    ws.SetAnswer(1, "iReadCardBas", 0, kRecord);
    ws.ReadCard();
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST_F(CardReadTest, OverlappingCallsFromCarelessHostsAreSerialised) {
    ws.WriteConfig("0", "0");
    ws.SetAnswer(2, "iReadCardBas", 0, kRecord);
    constexpr int kThreads = 4;
    constexpr int kReads = 25;
    std::vector<std::thread> hosts;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
            for (int i = 0; i < kReads; ++i) {
                int code = i % 2 ? ws.TestConnect() : ws.ReadCardInto(buffer.data());
                if (code != 0) ++failures[t];
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // Every call saw slots 1 and 2 loaded and freed in turn, never interleaved.
    Events events = ws.TakeEvents();
    ASSERT_EQ(events.size(), std::size_t{kThreads * kReads} * Probed({1, 2}).size());
    for (std::size_t i = 0; i < events.size(); i += 6)
        EXPECT_EQ(Events(events.begin() + i, events.begin() + i + 6), Probed({1, 2}));
}

}  // namespace
}  // namespace tolvar::test
