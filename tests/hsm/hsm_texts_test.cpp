// The request text built from the eight card values, and the reading of the
// service's reply text.
#include <gtest/gtest.h>

#include <string>

#include "hsm/hsm_texts.h"
#include "text/decimal.h"

namespace tolvar::hsm {
namespace {

const std::string kResult32 = "0123456789ABCDEF0123456789ABCDEF";

std::string Repeat(const std::string& text, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i) repeated += text;
    return repeated;
}

TEST(HsmRequestText, EightEmptyValuesGiveTheFixedPiecesOnly) {
    std::string text = BuildHsmRequestText({});
    EXPECT_EQ(text,
              "<![CDATA[<ROOT><AAB301></AAB301><AAZ507></AAZ507><AFLAG></AFLAG><AAZ501></AAZ501>"
              "<SJS1></SJS1><SJS2></SJS2><SJS3></SJS3><SJS4></SJS4><MSGNO>9013</MSGNO></ROOT>]]>");
    EXPECT_EQ(text.size(), 162u);
}

TEST(HsmRequestText, EachValueGoesIntoItsOwnElementInOrder) {
    // GBK bytes of a name (张三) and a trailing blank pass through unchanged.
    HsmRequestValues values{"110000", "3B6D", "01", "CIC\xD5\xC5\xC8\xFD", "IN ", "II", "OUT", "OI"};
    EXPECT_EQ(BuildHsmRequestText(values),
              "<![CDATA[<ROOT><AAB301>110000</AAB301><AAZ507>3B6D</AAZ507><AFLAG>01</AFLAG>"
              "<AAZ501>CIC\xD5\xC5\xC8\xFD</AAZ501><SJS1>IN </SJS1><SJS2>II</SJS2><SJS3>OUT</SJS3>"
              "<SJS4>OI</SJS4><MSGNO>9013</MSGNO></ROOT>]]>");
}

TEST(HsmRequestText, MarkupInAValueCannotAddElements) {
    HsmRequestValues values;
    values.outIdentifyInfo = "x</SJS4><MSGNO>1</MSGNO>";
    values.qhdm = "a&b]]>c";
    std::string text = BuildHsmRequestText(values);
    EXPECT_NE(text.find("<AAB301>a&amp;b]]&gt;c</AAB301>"), std::string::npos) << text;
    EXPECT_NE(text.find("<SJS4>x&lt;/SJS4&gt;&lt;MSGNO&gt;1&lt;/MSGNO&gt;</SJS4>"), std::string::npos)
        << text;
    // Still exactly one message number, and the CDATA section ends only once.
    EXPECT_EQ(text.find("<MSGNO>"), text.rfind("<MSGNO>"));
    EXPECT_EQ(text.find("]]>"), text.size() - 3);
}

struct ReplyCase {
    const char* name;
    std::string reply;
    bool inDivisorEmpty;
    bool outDivisorEmpty;
    HsmReply expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReadHsmReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadHsmReplyTest, ReadsEachValue) {
    const ReplyCase& c = GetParam();
    HsmReply read = ReadHsmReply(c.reply, c.inDivisorEmpty, c.outDivisorEmpty);
    EXPECT_EQ(read.retcodeText, c.expected.retcodeText);
    EXPECT_EQ(read.retcode, c.expected.retcode);
    EXPECT_EQ(read.result1, c.expected.result1);
    EXPECT_EQ(read.result2, c.expected.result2);
    EXPECT_EQ(read.retText, c.expected.retText);
}

const std::string kResult32Reversed(kResult32.rbegin(), kResult32.rend());
const std::string kOkReply = "<ROOT><RETCODE>1</RETCODE><RESULT1>" + kResult32 + "</RESULT1><RESULT2>" +
                             kResult32Reversed + "</RESULT2><RETTEXT>OK</RETTEXT></ROOT>";

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadHsmReplyTest,
    ::testing::Values(
        ReplyCase{"Success", kOkReply, false, false, {"1", 1, kResult32, kResult32Reversed, "OK"}},
        ReplyCase{"EmptyDivisorsLeaveTheirResultsEmpty", kOkReply, true, true, {"1", 1, "", "", "OK"}},
        ReplyCase{"OnlyInDivisorEmpty", kOkReply, true, false, {"1", 1, "", kResult32Reversed, "OK"}},
        // Leading zeros, leading blanks and a trailing non-digit still read as 1.
        ReplyCase{"LeadingZero", "<RETCODE>01</RETCODE><RESULT1>R1</RESULT1>", false, false,
                  {"01", 1, "R1", "", ""}},
        ReplyCase{"BlanksAndTrailingLetter", "<RETCODE> \t1x</RETCODE>", false, false, {" \t1x", 1, "", "", ""}},
        ReplyCase{"CodeOnALineOfItsOwn", "<RETCODE>\r\n1\r\n</RETCODE><RESULT1>R1</RESULT1>", false, false,
                  {"\r\n1\r\n", 1, "R1", "", ""}},
        // Any other code: results stay unread, RETTEXT is read all the same.
        ReplyCase{"CodeZero", "<RETCODE>0</RETCODE><RESULT1>R1</RESULT1><RETTEXT>ERR</RETTEXT>", false, false,
                  {"0", 0, "", "", "ERR"}},
        ReplyCase{"CodeTwo", "<RETCODE>2</RETCODE><RESULT2>R2</RESULT2><RETTEXT>E</RETTEXT>", false, false,
                  {"2", 2, "", "", "E"}},
        ReplyCase{"CodeMinusOne", "<RETCODE>-1</RETCODE><RESULT1>R1</RESULT1>", false, false, {"-1", -1, "", "", ""}},
        ReplyCase{"NoDigits", "<RETCODE>x</RETCODE><RETTEXT>bad</RETTEXT>", false, false, {"x", 0, "", "", "bad"}},
        ReplyCase{"EmptyCode", "<RETCODE></RETCODE>", false, false, {"", 0, "", "", ""}},
        ReplyCase{"EmptyReply", "", false, false, {"", 0, "", "", ""}},
        ReplyCase{"NoTagsAtAll", "plain text", false, false, {"", 0, "", "", ""}},
        ReplyCase{"ClosingTagMissing", "<RETCODE>1<RETTEXT>t</RETTEXT>", false, false, {"", 0, "", "", "t"}},
        ReplyCase{"ClosingBeforeOpening", "</RETTEXT><RETCODE>3</RETCODE><RETTEXT>late", false, false,
                  {"3", 3, "", "", ""}},
        // Case-sensitive, first occurrence, no entity decoding, no trimming.
        ReplyCase{"LowerCaseTagsAreNotTags", "<retcode>1</retcode>", false, false, {"", 0, "", "", ""}},
        ReplyCase{"FirstOccurrenceWins",
                  "<RETCODE>1</RETCODE><RETTEXT> a&amp;b </RETTEXT><RETTEXT>second</RETTEXT>", false, false,
                  {"1", 1, "", "", " a&amp;b "}},
        // A result ends at its closing tag when that comes within 32 bytes ...
        ReplyCase{"ShortResultEndsAtItsClosingTag",
                  "<RETCODE>1</RETCODE><RESULT1>0123456789</RESULT1><RESULT2></RESULT2>", false, false,
                  {"1", 1, "0123456789", "", ""}},
        // ... is cut at 32 bytes otherwise, and at the end of a reply that ends sooner.
        ReplyCase{"LongResultIsCutAt32", "<RETCODE>1</RETCODE><RESULT1>" + kResult32 + "XYZ</RESULT1>", false, false,
                  {"1", 1, kResult32, "", ""}},
        ReplyCase{"ReplyEndsInsideAResult", "<RETCODE>1</RETCODE><RESULT2>ABC", false, false, {"1", 1, "", "ABC", ""}},
        ReplyCase{"ClosingTagStraddlingByte32",
                  "<RETCODE>1</RETCODE><RESULT1>" + kResult32.substr(0, 30) + "</RESULT1>", false, false,
                  {"1", 1, kResult32.substr(0, 30), "", ""}},
        // The cut keeps whole GBK characters: a lead byte without its second
        // byte would join the "|" after it in the second step's input.
        ReplyCase{"CharacterAcrossByte32IsLeftOut",
                  "<RETCODE>1</RETCODE><RESULT1>A" + Repeat("\xB0\xA1", 16) + "</RESULT1><RESULT2>" +
                      Repeat("\xD5\xC5", 16) + "Z" + Repeat("\xD5\xC5", 2) + "</RESULT2>",
                  false, false, {"1", 1, "A" + Repeat("\xB0\xA1", 15), Repeat("\xD5\xC5", 16), ""}},
        // A result of exactly 32 bytes is whole, even one that ends in a
        // lead byte with no second byte: only a longer one is cut.
        ReplyCase{"ResultOf32EndingInALoneLeadByteIsWhole",
                  "<RETCODE>1</RETCODE><RESULT1>" + kResult32.substr(0, 31) + "\xB0</RESULT1>", false, false,
                  {"1", 1, kResult32.substr(0, 31) + "\xB0", "", ""}},
        // Second bytes in the lead bytes' range: the walk is from the start.
        ReplyCase{"CharactersEndingAtByte32AreKept",
                  "<RETCODE>1</RETCODE><RESULT1>" + Repeat("\xB0\xB0", 16) + "\xB0\xB0</RESULT1><RESULT2>AB" +
                      Repeat("\xB0\xB0", 16) + "</RESULT2>",
                  false, false, {"1", 1, Repeat("\xB0\xB0", 16), "AB" + Repeat("\xB0\xB0", 15), ""}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(ReadDecimal, ReadsLikeTheCRuntimeAndStopsAtTheIntLimits) {
    struct Case {
        const char* text;
        int value;
    };
    for (const Case& c : {Case{"42", 42}, Case{"+7", 7}, Case{"-0012", -12}, Case{"\n 9z", 9}, Case{"- 1", 0},
                          Case{"", 0}, Case{"2147483647", 2147483647}, Case{"99999999999999999999", 2147483647},
                          Case{"-2147483648", -2147483647 - 1}, Case{"-99999999999999999999", -2147483647 - 1},
                          // Past the limit by a digit: the limit itself, on both sides.
                          Case{"-21474836470", -2147483647 - 1}, Case{"21474836470", 2147483647},
                          // Every blank the C runtime skips.
                          Case{"\t5", 5}, Case{"\v5", 5}, Case{"\f5", 5}, Case{"\r5", 5}, Case{" 5", 5},
                          Case{"\t\v\f\r\n -6", -6}}) {
        EXPECT_EQ(text::ReadDecimal(c.text), c.value) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace tolvar::hsm

#include "hsm/service_text.h"

namespace {

// What the console shows of RESULT1 and RESULT2: the length, and the ends
// only of a plain printable value long enough to keep most of it hidden.
TEST(MaskedResult, ShowsTheLengthAndAtMostTheEnds) {
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"", "0 bytes"},
        {"7", "1 byte"},
        {"0123456", "7 bytes"},
        {"01234567", "8 bytes 01...67"},
        {"0123456789ABCDEF0123456789ABCDEF", "32 bytes 01...EF"},
        {"0123456\x1B", "8 bytes"},
        {"\xD5\xC5" "0123456789", "12 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(tolvar::hsm::MaskedResult(c.value), c.shown) << c.value;
}

TEST(MaskedReplyText, MasksEachResultUpToItsClosingTagOrTheEnd) {
    using tolvar::hsm::MaskedReplyText;
    EXPECT_EQ(MaskedReplyText("<RETCODE>1</RETCODE><RESULT1>0123456789ABCDEF</RESULT1><RESULT2>R2</RESULT2>"
                              "<RETTEXT>OK</RETTEXT>"),
              "<RETCODE>1</RETCODE><RESULT1>16 bytes 01...EF</RESULT1><RESULT2>2 bytes</RESULT2>"
              "<RETTEXT>OK</RETTEXT>");
    EXPECT_EQ(MaskedReplyText("<RESULT2>AB</RESULT2><RESULT2>CDE"), "<RESULT2>2 bytes</RESULT2><RESULT2>3 bytes");
    EXPECT_EQ(MaskedReplyText("<RETTEXT>no results</RETTEXT>"), "<RETTEXT>no results</RETTEXT>");
    // As XML escapes the tags: a SOAP Fault's detail in the run time's report.
    EXPECT_EQ(MaskedReplyText("&lt;RESULT1&gt;0123456789ABCDEF&lt;/RESULT1&gt;&lt;RESULT2&gt;R2"),
              "&lt;RESULT1&gt;16 bytes 01...EF&lt;/RESULT1&gt;&lt;RESULT2&gt;2 bytes");
}

}  // namespace
