// The uncommon-character list as the user's store holds it on POSIX systems:
// a UTF-8 file under the user's configuration directory, read afresh by every
// write. The tests point XDG_CONFIG_HOME (or HOME) at a folder of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "json/fast_writer.h"
#include "json/uncommon_characters.h"
#include "platform/platform.h"
#include "text/gbk_backslash_characters.h"

namespace {

namespace fs = std::filesystem;
using tolvar::json::ReadUncommonCharacterList;
using tolvar::json::UncommonCharacterList;
using tolvar::json::WriteDocumentText;

const std::string kListedGbk = "\xB0\x5C";     // U+7668
const std::string kListedUtf8 = "\xE7\x99\xA8";
const std::string kOtherGbk = "\x81\x5C";      // U+4E57
const std::string kOtherUtf8 = "\xE4\xB9\x97";

// Sets an environment variable for the life of the object, then puts the
// old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
        if (value) setenv(name_, value->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

class UncommonCharacterStore : public testing::Test {
protected:
    void SetUp() override {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                (std::string("tolvar-store-") + info->name() + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the store's file under the given configuration directory.
    void WriteStore(const fs::path& configHome, const std::string& content) {
        fs::path dir = configHome / "Quillory" / "Jsoncpp";
        fs::create_directories(dir);
        std::ofstream(dir / "uncommon_character", std::ios::binary) << content;
    }

    // The text of a document whose "Name" member's quoted form is name.
    static std::string NameDocument(const std::string& name) {
        return "{\"Name\":\"" + name + "\"}\n";
    }
    // What the writer makes of a "Name" holding the listed character.
    static std::string WriteName() {
        Json::Value document;
        document["Name"] = kListedGbk;
        return WriteDocumentText(document, ReadUncommonCharacterList());
    }

    fs::path root_;
};

TEST_F(UncommonCharacterStore, ListFromTheConfigurationHome) {
    ScopedEnv xdg("XDG_CONFIG_HOME", root_.string());
    struct Case {
        std::string content;
        UncommonCharacterList list;
    };
    const Case cases[] = {
        {kListedUtf8 + "|" + kOtherUtf8, {kListedGbk, kOtherGbk}},
        {"|" + kListedUtf8 + "||" + kOtherUtf8 + "|\n", {kListedGbk, kOtherGbk}},
        {kListedUtf8 + "\r\n", {kListedGbk}},
        // A byte-order mark that an editor put first is no character.
        {"\xEF\xBB\xBF" + kListedUtf8, {kListedGbk}},
        {kListedUtf8 + std::string(1, '\0') + "|" + kOtherUtf8, {kListedGbk}},
        {"", {}},
        {"\n", {}},
        // A user-made character (U+E4E2, GBK A1 5C in the Windows code page)
        // is a character like any other.
        {kListedUtf8 + "|\xEE\x93\xA2", {kListedGbk, "\xA1\x5C"}},
        // One that is no backslash character (U+E000, GBK AA A1) takes the
        // list through wide text, and the list still reads whole.
        {kListedUtf8 + "|\xEE\x80\x80|" + kOtherUtf8 + "|\xE5\xBC\xA0", {kListedGbk, "\xAA\xA1", kOtherGbk, "\xD5\xC5"}},
        // A character GBK cannot hold (U+0E01) makes the whole value absent.
        {kListedUtf8 + "|\xE0\xB8\x81", {}},
        // So does text that is not UTF-8.
        {kListedGbk, {}},
        // Characters of other kinds convert too, ASCII as itself.
        {kListedUtf8 + "|\xE5\xBC\xA0|a\\", {kListedGbk, "\xD5\xC5", "a\\"}},
        // An overlong or cut form of a listed character is not UTF-8.
        {"\xF0\x87\x99\xA8", {}},
        {kListedUtf8 + "|\xE7\x99", {}},
        // A byte that is no continuation byte where one must be: read by its
        // low bits alone, either would give U+4E57 (GBK 81 5C), a character
        // the pass repairs.
        {"\xE4\x39\x97", {}},
        {"\xE4\xB9\x17", {}},
    };
    for (const Case& c : cases) {
        WriteStore(root_, c.content);
        EXPECT_EQ(ReadUncommonCharacterList(), c.list) << testing::PrintToString(c.content);
    }
}

// A list of only the characters whose second GBK byte is 0x5C converts by a
// table of its own: the table must say what the system's conversion says,
// for every lead byte.
TEST(GbkBackslashCharacters, TableIsTheSystemsConversion) {
    using tolvar::text::kGbkBackslashCharacters;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        const std::string gbk = {static_cast<char>(lead), '\\'};
        const std::wstring wide = tolvar::platform::AnsiToWide(gbk);
        const bool roundTrip = wide.size() == 1 && wide != L"?" && tolvar::platform::WideToAnsi(wide) == gbk;
        const auto* entry = std::find_if(std::begin(kGbkBackslashCharacters), std::end(kGbkBackslashCharacters),
                                         [&](const auto& c) { return c.leadByte == lead; });
        ASSERT_EQ(entry != std::end(kGbkBackslashCharacters), roundTrip) << "lead byte " << lead;
        if (roundTrip) {
            EXPECT_EQ(static_cast<char32_t>(wide[0]), entry->codePoint) << "lead byte " << lead;
        }
    }
    EXPECT_TRUE(std::is_sorted(std::begin(kGbkBackslashCharacters), std::end(kGbkBackslashCharacters),
                               [](const auto& a, const auto& b) { return a.codePoint < b.codePoint; }));
    // ASCII is itself in GBK, as the table's conversion takes it.
    for (int b = 1; b < 0x80; ++b) {
        const std::string ascii(1, static_cast<char>(b));
        EXPECT_EQ(tolvar::platform::AnsiToWide(ascii), std::wstring(1, static_cast<wchar_t>(b))) << b;
        EXPECT_EQ(tolvar::platform::WideToAnsi(std::wstring(1, static_cast<wchar_t>(b))), ascii) << b;
        EXPECT_EQ(tolvar::text::BackslashCharactersToGbk(ascii), ascii) << b;
    }
}

TEST_F(UncommonCharacterStore, MissingFileIsAnEmptyList) {
    ScopedEnv xdg("XDG_CONFIG_HOME", root_.string());
    EXPECT_TRUE(ReadUncommonCharacterList().empty());
    EXPECT_EQ(WriteName(), NameDocument(kListedGbk + "\\"));
}

// What is no regular file, or is past 64 KiB, is no list: a FIFO no one
// writes would hold every read (and the call lock) for ever, and /dev/zero
// would grow the text until memory ran out.
TEST_F(UncommonCharacterStore, OnlyARegularFileOfAtMost64KiBIsRead) {
    ScopedEnv xdg("XDG_CONFIG_HOME", root_.string());
    const fs::path store = root_ / "Quillory" / "Jsoncpp" / "uncommon_character";
    const std::string padding(tolvar::platform::kMaxSettingsFileBytes - kListedUtf8.size(), '|');
    WriteStore(root_, padding + kListedUtf8);
    EXPECT_EQ(ReadUncommonCharacterList(), UncommonCharacterList{kListedGbk});
    WriteStore(root_, "|" + padding + kListedUtf8);
    EXPECT_TRUE(ReadUncommonCharacterList().empty());

    fs::remove(store);
    fs::create_symlink("/dev/zero", store);
    EXPECT_TRUE(ReadUncommonCharacterList().empty());

    fs::remove(store);
    ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [] { return ReadUncommonCharacterList(); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked read go, so that the test ends with its failure.
        const int writer = open(store.c_str(), O_WRONLY | O_NONBLOCK);
        close(writer);
        FAIL() << "a FIFO as the list held the read";
    }
    EXPECT_TRUE(read.get().empty());
}

TEST_F(UncommonCharacterStore, HomeConfigWhenXdgIsUnsetOrEmpty) {
    ScopedEnv home("HOME", root_.string());
    WriteStore(root_ / ".config", kListedUtf8);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(ReadUncommonCharacterList(), UncommonCharacterList{kListedGbk});
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", std::string());
        EXPECT_EQ(ReadUncommonCharacterList(), UncommonCharacterList{kListedGbk});
    }
    {
        // Set, so HOME's folder is not looked at.
        ScopedEnv xdg("XDG_CONFIG_HOME", (root_ / "elsewhere").string());
        EXPECT_TRUE(ReadUncommonCharacterList().empty());
    }
}

// Every read takes the store as it is then, so a change shows in the next document.
TEST_F(UncommonCharacterStore, WriterRepairsWhatTheStoreListsNow) {
    ScopedEnv xdg("XDG_CONFIG_HOME", root_.string());
    WriteStore(root_, kOtherUtf8);
    EXPECT_EQ(WriteName(), NameDocument(kListedGbk + "\\"));
    WriteStore(root_, kOtherUtf8 + "|" + kListedUtf8);
    EXPECT_EQ(WriteName(), NameDocument(kListedGbk));
    fs::remove(root_ / "Quillory" / "Jsoncpp" / "uncommon_character");
    EXPECT_EQ(WriteName(), NameDocument(kListedGbk + "\\"));
}

}  // namespace
