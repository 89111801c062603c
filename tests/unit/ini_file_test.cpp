// The initialisation-file reader must answer as the Windows profile reader
// does, since the same hsmconfig.ini serves both builds.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ini_file_table.h"
#include "platform/platform.h"
#include "text/gbk.h"
#include "text/ini_file.h"

namespace {

using tolvar::platform::kIniValueMaxLength;
using tolvar::text::FindIniValue;
using tolvar::text::FindIniValues;
using tolvar::text::IniName;

struct Case {
    const char* what;
    std::string text;
    const char* section;
    const char* key;
    std::string value;
};

TEST(IniFile, FindsValuesAsTheProfileReaderDoes) {
    const Case cases[] = {
        {"plain", "[Server]\nHSM=1\nPort=8080\n", "Server", "Port", "8080"},
        {"no final line end", "[Server]\nHSM=1", "Server", "HSM", "1"},
        {"section name case", "[SERVER]\nHSM=1\n", "Server", "HSM", "1"},
        {"key name case", "[Server]\nhostname=h\n", "Server", "HostName", "h"},
        {"blanks around the key", "[Server]\n  HSM \t=1\n", "Server", "HSM", "1"},
        {"blanks around the value", "[Server]\nHSM= \t1 \t\n", "Server", "HSM", "1"},
        {"inner blanks stay", "[Server]\nHostName= a b \n", "Server", "HostName", "a b"},
        {"indented section line", "  [device]  \nsearch=2\n", "device", "search", "2"},
        {"CRLF line ends", "[Server]\r\nHSM=1 \r\nPort=1\r\n", "Server", "HSM", "1"},
        {"empty value", "[Server]\nHSM=\n", "Server", "HSM", ""},
        {"double quotes stripped", "[Server]\nHostName=\" h \"\n", "Server", "HostName", " h "},
        {"single quotes stripped", "[Server]\nHostName='h'\n", "Server", "HostName", "h"},
        {"empty quotes", "[Server]\nHostName=\"\"\n", "Server", "HostName", ""},
        {"unmatched quotes kept", "[Server]\nHostName=\"h'\n", "Server", "HostName", "\"h'"},
        {"one quote kept", "[Server]\nHostName=\"h\n", "Server", "HostName", "\"h"},
        {"lone quote kept", "[Server]\nHostName=\"\n", "Server", "HostName", "\""},
        {"inner quotes kept", "[Server]\nHostName=a\"b\"\n", "Server", "HostName", "a\"b\""},
        {"first of equal keys", "[Server]\nHSM=1\nhsm=0\n", "Server", "HSM", "1"},
        {"first matching section", "[Server]\nPort=1\n[Server]\nHSM=1\n", "Server", "HSM", ""},
        {"semicolon is part of the value", "[Server]\nHSM=1 ;direct\n", "Server", "HSM",
         "1 ;direct"},
        {"equals sign in the value", "[Server]\nHostName=a=b\n", "Server", "HostName", "a=b"},
        {"comment line", "[Server]\n;HSM=0\nHSM=1\n", "Server", "HSM", "1"},
        {"commented key only", "[Server]\n;HSM=1\n", "Server", "HSM", ""},
        {"other section's key", "[Server]\nHSM=1\n[device]\nsearch=0\n", "device", "HSM", ""},
        {"key of the next section", "[device]\n[Server]\nsearch=0\n", "device", "search", ""},
        {"missing section", "[Server]\nHSM=1\n", "device", "search", ""},
        {"missing key", "[device]\nsearch=0\n", "device", "Search2", ""},
        {"prefix of a key", "[Server]\nHSMX=1\n", "Server", "HSM", ""},
        {"prefix of a section", "[ServerX]\nHSM=1\n", "Server", "HSM", ""},
        {"another key of the same length", "[Server]\nGSM=1\n", "Server", "HSM", ""},
        {"another section of the same length", "[Xerver]\nHSM=1\n", "Server", "HSM", ""},
        {"vertical tab and form feed are blanks", "[Server]\nHSM=\v\f1\f\v\n", "Server", "HSM", "1"},
        {"values before any section", "HSM=0\n[Server]\nHSM=1\n", "Server", "HSM", "1"},
        {"only before any section", "search=2\n[device]\n", "device", "search", ""},
        {"blank lines", "\n\n[device]\n\n\nsearch=3\n", "device", "search", "3"},
        {"GBK value", "[Server]\nHostName=\xD5\xC5\xC8\xFD\n", "Server", "HostName",
         "\xD5\xC5\xC8\xFD"},
        {"empty file", "", "Server", "HSM", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindIniValue(c.text, c.section, c.key, kIniValueMaxLength), c.value) << c.what;
    }
    // Asked together with a card read's four settings (and twice over), every
    // key still gets its own value: one search ending must not end another.
    for (const Case& c : cases) {
        const std::vector<IniName> names = {{"Server", "HSM"},  {c.section, c.key},   {"Server", "HostName"},
                                            {"Server", "Port"}, {"device", "search"}, {c.section, c.key}};
        const std::vector<std::string> values = FindIniValues(c.text, names, kIniValueMaxLength);
        ASSERT_EQ(values.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(values[i], FindIniValue(c.text, names[i].section, names[i].key, kIniValueMaxLength))
                << c.what << ", name " << i;
        }
        EXPECT_EQ(values[1], c.value) << c.what;
    }
}

// The table of files shared with the Windows build: on Linux the reader is
// ours, under Wine the profile reader itself; the portable reader must give
// the same value on both.
TEST(IniFile, TheFileTableReadsAsOnWindows) {
    namespace fs = std::filesystem;
    const std::vector<tolvar::test::IniFileCase> cases = tolvar::test::ReadIniFileTable(TOLVAR_INI_FILE_TABLE);
    ASSERT_GT(cases.size(), 50u);
    const fs::path folder = fs::temp_directory_path() /
                            ("tolvar-ini-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    int fileNumber = 0;
    for (const tolvar::test::IniFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own per case: the profile reader caches what it read.
        const fs::path path = folder / ("case" + std::to_string(++fileNumber) + ".ini");
        std::ofstream(path, std::ios::binary) << c.file;
        const auto read = tolvar::platform::ReadIniValues(path.string(), {{c.section.c_str(), c.key.c_str()}});
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->at(0), c.value) << "the platform's reader";
        EXPECT_EQ(FindIniValue(tolvar::text::IniTextInAnsi(c.file, tolvar::platform::WideToAnsi), c.section, c.key, kIniValueMaxLength), c.value)
            << "the portable reader";
    }
    fs::remove_all(folder);
}

TEST(IniFile, SeveralKeysFromOneWalk) {
    const std::string text =
        "[Server]\nHSM=1\nHostName=h\n[device]\nsearch=2\n[Server]\nPort=9\n[device]\nsearch=3\n";
    EXPECT_EQ(FindIniValues(text, {{"device", "search"}, {"Server", "Port"}, {"SERVER", "hsm"}, {"x", "HSM"}},
                            kIniValueMaxLength),
              (std::vector<std::string>{"2", "", "1", ""}));
    EXPECT_TRUE(FindIniValues(text, {}, kIniValueMaxLength).empty());
}

std::string Repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

std::string HostNameLine(const std::string& value) { return "[Server]\nHostName=" + value + "\n"; }

TEST(IniFile, LongValuesAreCutOnACharacterBoundary) {
    const std::string v = "v";
    const std::string gbk = "\xD5\xC5";
    struct Cut {
        const char* what;
        std::string value;
        std::string read;
    };
    const Cut cases[] = {
        {"300 bytes", Repeat(v, 300), Repeat(v, 253)},
        {"exactly 253", Repeat(v, 253), Repeat(v, 253)},
        {"254 bytes", Repeat(v, 254), Repeat(v, 253)},
        {"blanks go before the cut", "   " + Repeat(v, 300) + "   ", Repeat(v, 253)},
        {"character across the cut", Repeat(v, 252) + gbk + "x", Repeat(v, 252)},
        {"character ending at the cut", Repeat(v, 251) + gbk + gbk, Repeat(v, 251) + gbk},
        {"two-byte characters only", Repeat(gbk, 150), Repeat(gbk, 126)},
    };
    for (const Cut& c : cases) {
        EXPECT_EQ(FindIniValue(HostNameLine(c.value), "Server", "HostName", kIniValueMaxLength),
                  c.read)
            << c.what;
    }
}

}  // namespace

// The names a diagnosis compares with the four keys are the names the reader
// itself matches: the same trimming, brackets, skipped lines and BOM (a line
// without "=" is a key too).
TEST(IniFile, ListsTheNamesAsTheReaderSeesThem) {
    const std::string text =
        "\xEF\xBB\xBF" "before=1\n[ Server ]\n HostName \t= h\nHost Name=x\nno equals sign\n"
        "[broken\nPort=1\n[device]\nsearch=0\n[Server]\nHSM=1\n";
    std::vector<tolvar::text::IniSectionNames> sections =
        tolvar::text::ListIniNames(tolvar::text::IniTextInAnsi(text, tolvar::platform::WideToAnsi));
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].name, "Server");
    EXPECT_EQ(sections[0].keys, (std::vector<std::string>{"HostName", "Host Name", "no equals sign", "Port"}));
    EXPECT_EQ(sections[1].name, "device");
    EXPECT_EQ(sections[2].keys, std::vector<std::string>{"HSM"});
    // The reader reads only the first of two sections of one name.
    EXPECT_EQ(FindIniValue(text, "Server", "HSM", kIniValueMaxLength), "");
    EXPECT_EQ(FindIniValue(text, "server", "port", kIniValueMaxLength), "1");
    EXPECT_TRUE(tolvar::text::SameIniName("hostname", "HostName"));
    EXPECT_FALSE(tolvar::text::SameIniName("Host Name", "HostName"));
}

// The byte the reader does not give back as it is: the copy of a file as it
// is (IniTextNeedsConversion) and the diagnosis' warning both go by it.
TEST(IniFile, BrokenGbkCharacterIsTheFirstLeadByteWithoutItsTrailByte) {
    constexpr std::size_t kNone = std::string_view::npos;
    const struct {
        std::string text;
        std::size_t at;
    } cases[] = {
        {"", kNone},
        {"HSM=1\r\n", kNone},
        {"\x80\xFF", kNone},                  // bytes that stand alone in code page 936
        {"\xD5\xC5\xD5\x40\xFE\xFE", kNone},  // whole characters, trail bytes 0x40 and 0xFE among them
        {"a\xD5", 1},                         // the text ends after it
        {"\xD5\x7F", 0},
        {"\xD5\xFF", 0},
        {std::string("\xD5\0", 2), 0},
        {"\xD5\r\n", 0},
        {"\x81\x81\x81", 2},                  // a lead byte as a trail byte, then one alone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolvar::text::FirstBrokenGbkCharacter(c.text), c.at) << testing::PrintToString(c.text);
        EXPECT_EQ(tolvar::text::IniTextNeedsConversion(c.text), c.at != kNone) << testing::PrintToString(c.text);
    }
}
