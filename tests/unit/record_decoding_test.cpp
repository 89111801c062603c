// Decoding the drivers' "|"-separated records into the result document. The
// split must work on whole GBK characters, since a second byte can be 0x7C.
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "drivers/reader_driver.h"
#include "drivers/record_decoding.h"

namespace {

using tolvar::drivers::DecodeBasicRecord;
using tolvar::drivers::DecodeStep1Record;
using tolvar::drivers::SplitRecordFields;

using Members = std::vector<std::pair<const char*, std::string>>;

// The document the decoders should leave: the given strings and "CanOpen" true.
Json::Value Decoded(const Members& members) {
    Json::Value document;
    for (const auto& [key, value] : members)
        document[key] = Json::Value(value.data(), value.data() + value.size());
    document["CanOpen"] = true;
    return document;
}

Json::Value Basic(const std::string& record) {
    Json::Value document;
    DecodeBasicRecord(record, document);
    return document;
}

Json::Value Step1(const std::string& record) {
    Json::Value document;
    DecodeStep1Record(record, document);
    return document;
}

const Members kAtoK = {{"QHDM", "a"},
                       {"IDNum", "b"},
                       {"SSNum", "b"},
                       {"CardNum", "c"},
                       {"CardIDCode", "d"},
                       {"Name", "e"},
                       {"ATR", "f"},
                       {"Version", "g"},
                       {"ValidStartDate", "h"},
                       {"ReValidEndDatesult", "i"},
                       {"PSAM_SN", "j"},
                       {"TerminalsNum", "k"}};

TEST(SplitRecordFields, FieldsBetweenSeparators) {
    using Fields = std::vector<std::string_view>;
    struct Case {
        std::string record;
        Fields fields;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"|", {"", ""}},
        {"|a", {"", "a"}},
        {"a|", {"a", ""}},
        {"a||b", {"a", "", "b"}},
        {"ab|cd|ef", {"ab", "cd", "ef"}},
        // 0x96 0x7C is one character; the bar after it separates.
        {"\x96\x7C|x", {"\x96\x7C", "x"}},
        {"x\x96\x7C\x96\x7Cy|z", {"x\x96\x7C\x96\x7Cy", "z"}},
        // A bar right after a complete character separates.
        {"\xD5\xC5|\xC8\xFD", {"\xD5\xC5", "\xC8\xFD"}},
        // A lead byte at the very end stands alone.
        {"a|\xB0", {"a", "\xB0"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitRecordFields(c.record), c.fields) << testing::PrintToString(c.record);
}

TEST(DecodeBasicRecord, ElevenFieldsWithOrWithoutFinalBar) {
    EXPECT_EQ(Basic("a|b|c|d|e|f|g|h|i|j|k|"), Decoded(kAtoK));
    EXPECT_EQ(Basic("a|b|c|d|e|f|g|h|i|j|k"), Decoded(kAtoK));
}

TEST(DecodeBasicRecord, FieldsAfterPositionTenAreIgnored) {
    EXPECT_EQ(Basic("a|b|c|d|e|f|g|h|i|j|k|l|m|n"), Decoded(kAtoK));
    EXPECT_EQ(Basic("a|b|c|d|e|f|g|h|i|j|k|l|"), Decoded(kAtoK));
}

TEST(DecodeBasicRecord, ElevenBarsGiveEmptyStrings) {
    Members empty = kAtoK;
    for (auto& member : empty) member.second.clear();
    EXPECT_EQ(Basic("|||||||||||"), Decoded(empty));
}

TEST(DecodeBasicRecord, NameWithSecondByteBarStaysWhole) {
    Members expected = kAtoK;
    const std::string name = "\xD5\xC5\x96\x7C";
    for (auto& member : expected)
        if (std::strcmp(member.first, "Name") == 0) member.second = name;
    EXPECT_EQ(Basic("a|b|c|d|" + name + "|f|g|h|i|j|k|"), Decoded(expected));
}

TEST(DecodeBasicRecord, FieldsAreCopiedUnchanged) {
    const std::string record = " 1 |\\x|\"|\xB0\x5C|" + std::string(6, '|') + "k ";
    Json::Value document = Basic(record);
    EXPECT_EQ(document["QHDM"].asString(), " 1 ");
    EXPECT_EQ(document["IDNum"].asString(), "\\x");
    EXPECT_EQ(document["CardNum"].asString(), "\"");
    EXPECT_EQ(document["CardIDCode"].asString(), "\xB0\x5C");
    EXPECT_EQ(document["TerminalsNum"].asString(), "k ");
}

// A record shorter than its layout: the keys of the missing positions are
// left out, nothing is read past the last field, and "CanOpen" is still set.
TEST(DecodeBasicRecord, ShortRecordsLeaveMissingPositionsOut) {
    struct Case {
        std::string record;
        std::size_t present;  // how many members of kAtoK (in layout order)
    };
    const Case cases[] = {
        {"", 0}, {"a", 1}, {"a|", 3}, {"a|b", 3}, {"a|b|c|d|e|f|g|h|i|j", 11},
    };
    for (const Case& c : cases) {
        Members expected(kAtoK.begin(), kAtoK.begin() + static_cast<std::ptrdiff_t>(c.present));
        if (c.record == "a|") expected[1].second = expected[2].second = "";
        EXPECT_EQ(Basic(c.record), Decoded(expected)) << c.record;
    }
}

const Members kStep1 = {{"QHDM", "q"},       {"ATR", "r"},        {"ALGMark", "m"},
                        {"CardIDCode", "c"}, {"InDivisor", "i"},  {"InIdentifyInfo", "ii"},
                        {"OutDivisor", "o"}, {"OutIdentifyInfo", "oo"}};

TEST(DecodeStep1Record, NinthFieldOnlyWhenPresent) {
    const std::string eight = "q|r|m|c|i|ii|o|oo";
    Members withEmpty = kStep1;
    withEmpty.emplace_back("SBZDH", "");
    Members withNinth = kStep1;
    withNinth.emplace_back("SBZDH", "s");

    EXPECT_EQ(Step1(eight), Decoded(kStep1));
    EXPECT_EQ(Step1(eight + "|"), Decoded(withEmpty));
    EXPECT_EQ(Step1(eight + "|s"), Decoded(withNinth));
    EXPECT_EQ(Step1(eight + "|s|"), Decoded(withNinth));
    EXPECT_EQ(Step1(eight + "|s|t|u"), Decoded(withNinth));
}

TEST(DecodeStep1Record, ShortRecordsLeaveMissingPositionsOut) {
    EXPECT_EQ(Step1(""), Decoded({}));
    EXPECT_EQ(Step1("q|r|m"), Decoded(Members(kStep1.begin(), kStep1.begin() + 3)));
    EXPECT_EQ(Step1("q|r|m|c|i|ii|o"), Decoded(Members(kStep1.begin(), kStep1.begin() + 7)));
}

// The flow decodes into a document that already holds "Success" and, in the
// two-step read, the Step1 fields: keys the layout sets are replaced, all
// others stay.
TEST(DecodeRecords, AddToTheDocumentTheyAreGiven) {
    Json::Value document;
    document["Success"] = true;
    DecodeStep1Record("q|r|m|c|i|ii|o|oo|s", document);
    DecodeBasicRecord("a|b|c|d|e|f|g|h|i|j|k", document);

    Json::Value expected = Decoded(kAtoK);
    expected["Success"] = true;
    for (const char* key : {"ALGMark", "InDivisor", "InIdentifyInfo", "OutDivisor",
                            "OutIdentifyInfo", "SBZDH"})
        expected[key] = Step1("q|r|m|c|i|ii|o|oo|s")[key];
    EXPECT_EQ(document, expected);
    EXPECT_EQ(document["QHDM"].asString(), "a");
    EXPECT_EQ(document["SBZDH"].asString(), "s");
}

// A driver's buffer can hold an older, longer text after the NUL (the probe
// shares one buffer across slots); only the text before it is decoded.
TEST(DecodeRecords, TextAfterTheNulIsNotRead) {
    tolvar::drivers::DriverBuffer buffer{};
    const std::string older = "A|B|C|D|E|F|G|H|I|J|K|L|M|N|O|P";
    const std::string record = "a|b|c|d|e|f|g|h|i|j|k";
    std::memcpy(buffer.data(), older.data(), older.size());
    std::memcpy(buffer.data(), record.c_str(), record.size() + 1);

    Json::Value document;
    DecodeBasicRecord(tolvar::drivers::DriverText(buffer), document);
    EXPECT_EQ(document, Decoded(kAtoK));
}

}  // namespace
