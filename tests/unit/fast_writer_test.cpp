// The compact writer's text, byte for byte: value forms, the quoted form of
// every kind of byte, and the order of members. WriteCompact is the text
// before the uncommon-character pass, so these tests do not depend on the
// user's store.
#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "flow/result_codes.h"
#include "flow/result_document.h"
#include "json/fast_writer.h"

namespace {

using tolvar::json::WriteCompact;

Json::Value Bytes(const std::string& s) { return Json::Value(s.data(), s.data() + s.size()); }

// The text of a document holding one string member "S".
std::string WrittenString(const std::string& value) {
    Json::Value document;
    document["S"] = Bytes(value);
    return WriteCompact(document);
}

TEST(FastWriter, NullAndEmptyDocuments) {
    EXPECT_EQ(WriteCompact(Json::Value()), "null\n");
    EXPECT_EQ(WriteCompact(Json::Value(Json::objectValue)), "{}\n");
}

TEST(FastWriter, ScalarForms) {
    struct Case {
        Json::Value value;
        const char* text;
    };
    const Case cases[] = {
        {true, "true"},
        {false, "false"},
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {-998, "-998"},
        {-27272, "-27272"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        Json::Value document;
        document["v"] = c.value;
        EXPECT_EQ(WriteCompact(document), std::string("{\"v\":") + c.text + "}\n") << c.text;
    }
}

TEST(FastWriter, QuotedFormOfEachKindOfByte) {
    struct Case {
        std::string in;
        std::string out;  // between the quotation marks
    };
    const Case cases[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"C:\\Reader\\x.dll", "C:\\\\Reader\\\\x.dll"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x07", "\\u0007"},
        {"\x0B", "\\u000B"},
        {"\x0E", "\\u000E"},
        {"\x1B", "\\u001B"},
        {"\x1F", "\\u001F"},
        {"/", "/"},
        {"\x7F", "\x7F"},
        {" ~", " ~"},
        {"\x80\xFF", "\x80\xFF"},
        // GBK passes through unchanged, except that a second byte 0x5C is
        // doubled like any backslash (the pass repairs listed characters).
        {"\xD5\xC5\xC8\xFD", "\xD5\xC5\xC8\xFD"},
        {"\xB0\x5C", "\xB0\x5C\x5C"},
        // A lead byte that starts no character becomes "?": a host that
        // decodes GBK first would take the backslash after it along.
        {"\xB0\"", "?\\\""},
        {"\x81", "?"},
        {"\xFE\x7F", "?\x7F"},
        {"\xFE\xFF", "?\xFF"},
        {"\xB0\x1F", "?\\u001F"},
        {"\xB0\x3F", "??"},
        {"\xB0\xB0\xA1", "\xB0\xB0?"},
        {"\xB0\xB0\x5C", "\xB0\xB0\x5C\x5C"},
        // Every valid second byte keeps the character whole: 0x40, 0x7E,
        // 0x80, 0xFE, and a second byte that is itself a lead byte.
        {"\x81\x40\xFE\x7E\x81\x80\xFE\xFE", "\x81\x40\xFE\x7E\x81\x80\xFE\xFE"},
        {"\xB0\x81\"", "\xB0\x81\\\""},
        {std::string("a\0b\x1F\"", 5), "a\\u0000b\\u001F\\\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WrittenString(c.in), "{\"S\":\"" + c.out + "\"}\n") << testing::PrintToString(c.in);
    }
}

TEST(FastWriter, KeysAreQuotedLikeValues) {
    Json::Value document;
    document[std::string("a\"b\\c\x01")] = 1;
    EXPECT_EQ(WriteCompact(document), "{\"a\\\"b\\\\c\\u0001\":1}\n");
}

TEST(FastWriter, MembersInByteOrderOfKeysWhateverTheOrderOfAdding) {
    // Added in reverse of the expected order.
    const char* keys[] = {"\xB0\xA1", "errcode", "a", "_x", "Z", "Success", "Message",
                          "ABC", "AB", "A"};
    Json::Value document;
    for (const char* key : keys) document[key] = 1;
    EXPECT_EQ(WriteCompact(document),
              "{\"A\":1,\"AB\":1,\"ABC\":1,\"Message\":1,\"Success\":1,\"Z\":1,\"_x\":1,\"a\":1,"
              "\"errcode\":1,\"\xB0\xA1\":1}\n");
}

TEST(FastWriter, ResultDocumentKeysInTheirKnownOrder) {
    const char* inOrder[] = {"ALGMark",    "ATR",          "CanOpen",         "CardIDCode",
                             "CardNum",    "IDNum",        "InDivisor",       "InIdentifyInfo",
                             "Message",    "Name",         "OutDivisor",      "OutIdentifyInfo",
                             "PSAM_SN",    "QHDM",         "ReValidEndDatesult", "SBZDH",
                             "SSNum",      "Success",      "TerminalsNum",    "ValidStartDate",
                             "Version",    "errcode"};
    Json::Value document;
    std::string expected = "{";
    for (const char* key : inOrder) expected += std::string("\"") + key + "\":0,";
    expected.back() = '}';
    expected += "\n";
    // Add them in a scrambled order: every third key, three times round.
    constexpr std::size_t kCount = sizeof inOrder / sizeof inOrder[0];
    for (std::size_t start = 0; start < 3; ++start)
        for (std::size_t i = kCount - 1 - start; i < kCount; i -= 3) document[inOrder[i]] = 0;
    ASSERT_EQ(document.size(), kCount);
    EXPECT_EQ(WriteCompact(document), expected);
}

TEST(FastWriter, LoadFailureDocumentExactly) {
    Json::Value document = tolvar::flow::NewResultDocument();
    tolvar::flow::SetFailure(document, tolvar::flow::kDriverLoadFailedMessage, -998);
    EXPECT_EQ(WriteCompact(document),
              "{\"Message\":\"\xBC\xD3\xD4\xD8\xB6\xC1\xBF\xA8\xB6\xAF\xCC\xAC\xBF\xE2\xCA\xA7\xB0\xDC"
              "\",\"Success\":false,\"errcode\":-998}\n");
}

TEST(FastWriter, CardFieldsDocument) {
    Json::Value document = tolvar::flow::NewResultDocument();
    document["Name"] = "\xD5\xC5\xC8\xFD";
    document["CanOpen"] = true;
    tolvar::flow::SetSuccess(document, tolvar::flow::kDirectReadSucceeded);
    EXPECT_EQ(WriteCompact(document),
              "{\"CanOpen\":true,\"Message\":\"Psam\xBF\xA8\xB6\xC1\xBF\xA8\xB3\xC9\xB9\xA6\","
              "\"Name\":\"\xD5\xC5\xC8\xFD\",\"Success\":true}\n");
}

// The out-of-memory text is fixed so that it needs no allocation; it must be
// exactly what the writer makes of the same document.
TEST(FastWriter, OutOfMemoryTextIsTheWritersText) {
    Json::Value document = tolvar::flow::NewResultDocument();
    tolvar::flow::SetFailure(document, tolvar::flow::kOutOfMemoryMessage,
                                 tolvar::flow::kOutOfMemory);
    const std::string expected = WriteCompact(document);

    std::string buffer(expected.size() + 8, '#');
    EXPECT_EQ(tolvar::flow::EmitOutOfMemory(buffer.data()), -995);
    EXPECT_EQ(buffer.substr(0, expected.size()), expected);
    EXPECT_EQ(buffer[expected.size()], '\0');
    EXPECT_EQ(buffer[expected.size() + 1], '#');

    EXPECT_EQ(tolvar::flow::EmitOutOfMemory(nullptr), -995);
}

}  // namespace
