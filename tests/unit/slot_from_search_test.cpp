// The `search` setting read as a decimal number: only 1 to 4 name a driver
// slot; every other reading ends the read as a failed load.
#include <string>

#include <gtest/gtest.h>

#include "flow/config.h"

namespace {

using tolvar::flow::SlotFromSearch;

TEST(SlotFromSearch, DecimalReadingOfTheSetting) {
    struct Case {
        std::string search;
        int slot;
    };
    const Case cases[] = {
        {"1", 1},   {"2", 2},    {"4", 4},     {"02", 2},  {" 2", 2},   {"\t 3", 3},
        {"2x", 2},  {"2 ", 2},   {"3.9", 3},   {"+2", 2},  {" +2", 2},  {"0", 0},
        {"00", 0},  {"x", 0},    {"", 0},      {" ", 0},   {"x2", 0},   {"+", 0},
        {"- 2", 0}, {"+ 2", 0},  {"--2", 0},   {"5", 5},   {"10", 10},  {"-2", -2},
        {"-0", 0},  {"0002", 2}, {"2147483647", 2147483647},
    };
    for (const Case& c : cases) EXPECT_EQ(SlotFromSearch(c.search), c.slot) << '"' << c.search << '"';
}

// A number too large for an int must not wrap around into a slot number
// (4294967298 is 2 modulo 2^32).
TEST(SlotFromSearch, HugeNumbersNameNoSlot) {
    const std::string cases[] = {"4294967298", "-4294967294", "2147483648",
                                 "99999999999999999999999999999999999999", "18446744073709551618"};
    for (const std::string& search : cases) {
        int slot = SlotFromSearch(search);
        EXPECT_TRUE(slot < 1 || slot > 4) << search << " gave " << slot;
    }
}

}  // namespace
