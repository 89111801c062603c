// The uncommon-character list and its pass. Byte-wise escaping doubles the
// second byte 0x5C of a GBK character; the pass must give listed characters
// their two bytes back and touch nothing else, so that a reader who walks the
// text by GBK characters finds valid JSON holding the original strings.
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "json/fast_writer.h"
#include "json/uncommon_characters.h"
#include "platform/platform.h"
#include "text/gbk.h"

namespace {

using tolvar::json::ApplyUncommonCharacterPass;
using tolvar::json::SplitUncommonCharacterList;
using tolvar::json::UncommonCharacterList;
using tolvar::json::WriteCompact;

// GBK characters whose second byte is 0x5C, and a plain one.
const std::string kListed = "\xB0\x5C";    // U+7668
const std::string kUnlisted = "\x81\x5C";  // U+4E57
const std::string kPlain = "\xD5\xC5";     // U+5F20

TEST(UncommonCharacterList, SplitAtBarsWithoutEmptyEntries) {
    const UncommonCharacterList both = {kListed, kUnlisted};
    const std::string texts[] = {
        kListed + "|" + kUnlisted,
        "|" + kListed + "|" + kUnlisted,
        kListed + "|" + kUnlisted + "|",
        kListed + "||" + kUnlisted,
        "||" + kListed + "|||" + kUnlisted + "||",
    };
    for (const std::string& text : texts)
        EXPECT_EQ(SplitUncommonCharacterList(text), both) << testing::PrintToString(text);

    EXPECT_TRUE(SplitUncommonCharacterList("").empty());
    EXPECT_TRUE(SplitUncommonCharacterList("|").empty());
    EXPECT_TRUE(SplitUncommonCharacterList("|||").empty());
    EXPECT_EQ(SplitUncommonCharacterList(kListed), UncommonCharacterList{kListed});
    // Order is kept, duplicates too (the pass must cope with them).
    EXPECT_EQ(SplitUncommonCharacterList("b|a|b"), (UncommonCharacterList{"b", "a", "b"}));
}

// A character whose second byte is 0x7C cannot be listed: the split takes
// that byte for a separator.
TEST(UncommonCharacterList, SecondByteBarSplitsTheCharacter) {
    EXPECT_EQ(SplitUncommonCharacterList("\x96\x7C" + kListed),
              (UncommonCharacterList{"\x96", kListed}));
}

std::string Utf8(const std::wstring& wide) {
    std::string out;
    for (wchar_t wc : wide) {
        auto c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// What a host that reads the text as GBK finds in member "S"; fails the test
// when the text is not valid JSON in that reading.
std::string ReadAsGbkJson(const std::string& text) {
    std::string utf8 = Utf8(tolvar::platform::AnsiToWide(text));
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    EXPECT_TRUE(reader->parse(utf8.data(), utf8.data() + utf8.size(), &parsed, &errors))
        << errors << " in " << testing::PrintToString(text);
    return parsed["S"].asString();
}

std::string Written(const std::string& value) {
    Json::Value document;
    document["S"] = Json::Value(value.data(), value.data() + value.size());
    return WriteCompact(document);
}

std::string Document(const std::string& between) { return "{\"S\":\"" + between + "\"}\n"; }

TEST(UncommonCharacterPass, RepairsListedCharactersOnly) {
    const UncommonCharacterList list = {kListed};
    struct Case {
        std::string value;
        std::string after;  // the member's text after the pass
        bool validGbk = true;  // code pages differ on what invalid bytes decode to
    };
    const Case cases[] = {
        {kListed, kListed},
        {"a" + kListed + "b" + kListed, "a" + kListed + "b" + kListed},
        {kListed + kListed, kListed + kListed},
        {kUnlisted, kUnlisted + "\\"},
        {kPlain + kListed + kPlain, kPlain + kListed + kPlain},
        // A backslash on either side keeps its escape.
        {kListed + "\\", kListed + "\\\\"},
        {"\\" + kListed, "\\\\" + kListed},
        {kListed + "\"", kListed + "\\\""},
        // B0 B0 5C is a character and a backslash: no match in the middle of
        // a character.
        {"\xB0\xB0\\", "\xB0\xB0\\\\"},
        {"\xB0\xB0\\\\", "\xB0\xB0\\\\\\\\"},
        // The lead byte alone is no character: the writer gives "?".
        {"\xB0", "?", false},
        {"\\\\", "\\\\\\\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        const std::string text = ApplyUncommonCharacterPass(Written(c.value), list);
        EXPECT_EQ(text, Document(c.after));
        if (c.validGbk && c.value.find(kUnlisted) == std::string::npos) {
            EXPECT_EQ(ReadAsGbkJson(text), Utf8(tolvar::platform::AnsiToWide(c.value)));
        }
    }
}

TEST(UncommonCharacterPass, EntriesOfAnyOtherShapeChangeNothing) {
    const std::string text = Written("a\\b" + kListed + "\\" + kUnlisted + "A\\");
    const UncommonCharacterList lists[] = {
        {},
        {"\\"},
        {"a"},
        {"\xB0"},
        {kListed + "\\"},
        {"A\\"},  // 0x41 is no lead byte: its backslash is a real one
        {kPlain},
        {"\x7F\\"},
        {"\x80\\"},
        {"\xFF\\"},
    };
    for (const UncommonCharacterList& list : lists)
        EXPECT_EQ(ApplyUncommonCharacterPass(text, list), text) << testing::PrintToString(list);
}

TEST(UncommonCharacterPass, DuplicateEntryChangesNothingMore) {
    const std::string text = Written(kListed + "\\" + kListed + kListed + "x");
    const std::string once = ApplyUncommonCharacterPass(text, {kListed});
    EXPECT_EQ(once, Document(kListed + "\\\\" + kListed + kListed + "x"));
    EXPECT_EQ(ApplyUncommonCharacterPass(text, {kListed, kListed}), once);
    EXPECT_EQ(ApplyUncommonCharacterPass(text, {kListed, "x", kListed}), once);
}

TEST(UncommonCharacterPass, SeveralListedCharactersInOneDocument) {
    Json::Value document;
    document["Name"] = kUnlisted + kListed;
    document["Message"] = "\\" + kUnlisted;
    const std::string text = ApplyUncommonCharacterPass(WriteCompact(document), {kListed, kUnlisted});
    EXPECT_EQ(text, "{\"Message\":\"\\\\" + kUnlisted + "\",\"Name\":\"" + kUnlisted + kListed +
                        "\"}\n");
}

// The pass walks plain ASCII eight bytes at a time; a byte-by-byte walk of
// the same rule must give the same text for any bytes, wherever a GBK
// character or a repair falls against those eight-byte steps.
std::string PassByteByByte(const std::string& text, const UncommonCharacterList& list) {
    bool listed[256] = {};
    for (const std::string& entry : list)
        if (entry.size() == 2 && tolvar::text::IsGbkLeadByte(static_cast<unsigned char>(entry[0])) &&
            entry[1] == '\\')
            listed[static_cast<unsigned char>(entry[0])] = true;
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        auto b = static_cast<unsigned char>(text[at]);
        out.push_back(text[at]);
        if (!tolvar::text::IsGbkLeadByte(b) || at + 1 == text.size()) continue;
        out.push_back(text[++at]);
        if (listed[b] && text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\\') ++at;
    }
    return out;
}

TEST(UncommonCharacterPass, SameTextAsAByteByByteWalk) {
    const UncommonCharacterList list = {kListed, kUnlisted};
    // Mostly ASCII with now and then a backslash or a lead byte, as documents are.
    const char kBytes[] = {'a', 'b', '"', ':', ',', '\\', '\\', '\xB0', '\x81', '\xD5', '\xC5', '\x80', '\xFF'};
    std::mt19937 random(20261222);
    std::uniform_int_distribution<std::size_t> length(0, 80), pick(0, sizeof kBytes - 1);
    for (int round = 0; round < 5000; ++round) {
        std::string text(length(random), 'x');
        for (char& c : text) c = random() % 3 ? 'x' : kBytes[pick(random)];
        ASSERT_EQ(ApplyUncommonCharacterPass(text, list), PassByteByByte(text, list))
            << testing::PrintToString(text);
    }
}

}  // namespace
