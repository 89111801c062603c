// The conversions between the ANSI code page (GBK) and wide text: valid GBK
// must come back byte for byte, and what GBK cannot hold becomes "?".
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

using tolvar::platform::AnsiToWide;
using tolvar::platform::WideToAnsi;

TEST(CodePage, ChineseTextBothWays) {
    struct Case {
        std::string ansi;
        std::wstring wide;
    };
    const Case cases[] = {
        {"\xD5\xC5\xC8\xFD", L"\u5F20\u4E09"},
        {"Psam\xBF\xA8", L"Psam\u5361"},
        {"\xB0\x5C", L"\u7668"},  // second byte is a backslash
        {"\x96\x7C", L"\u6771"},  // second byte is a bar
        {"a|b\\c", L"a|b\\c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnsiToWide(c.ansi), c.wide) << testing::PrintToString(c.ansi);
        EXPECT_EQ(WideToAnsi(c.wide), c.ansi) << testing::PrintToString(c.ansi);
    }
}

TEST(CodePage, WhatGbkCannotHoldBecomesAQuestionMark) {
    EXPECT_EQ(WideToAnsi(L"\u0E01"), "?");
    EXPECT_EQ(WideToAnsi(L"a\u0E01\u0E02b\u5F20"), "a??b\xD5\xC5");
}

TEST(CodePage, EmptyText) {
    EXPECT_EQ(AnsiToWide(""), L"");
    EXPECT_EQ(WideToAnsi(L""), "");
}

TEST(CodePage, ResultEndsAtTheFirstNul) {
    EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(WideToAnsi(std::wstring(L"ab\0cd", 5)), "ab");
}

// Every two-byte GBK character that converts to one wide character must
// convert back to the same two bytes, and all of GB2312's hanzi convert.
TEST(CodePage, EveryTwoByteCharacterRoundTrips) {
    int converted = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const std::string ansi{static_cast<char>(lead), static_cast<char>(trail)};
            const std::wstring wide = AnsiToWide(ansi);
            const bool gb2312Hanzi = lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA1 &&
                                     !(lead == 0xD7 && trail >= 0xFA);
            if (gb2312Hanzi) {
                ASSERT_EQ(wide.size(), 1u) << std::hex << lead << ' ' << trail;
            }
            if (wide.size() != 1 || wide == L"?") continue;
            ++converted;
            ASSERT_EQ(WideToAnsi(wide), ansi) << std::hex << lead << ' ' << trail;
        }
    }
    EXPECT_GT(converted, 21000);  // GBK holds 21,886 characters in all
}

}  // namespace
