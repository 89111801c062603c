// The card texts of the benchmark runs, shared by the staged workstation and
// the instant driver.
#pragma once

namespace tolvar::bench {

// The full basic record the drivers answer with: all eleven fields, a GBK name
// holding a character whose second byte is 0x5C (so the uncommon-character
// pass has work to do). Name: 张, the GBK character 0x90 0x5C, 明.
inline constexpr char kBasicRecord[] =
    "110100|123456789012345678|A12345678|110100D15600000500BE0D2E6B3D0A17|"
    "\xD5\xC5\x90\x5C\xC3\xF7|3B6C000000000000|2.00|20200101|20300101|PSAM00000001|TERM0001";
// A full Step1 record, for the HSM-assisted read.
inline constexpr char kStep1Record[] =
    "110100|3B6C000000000000|03|110100D15600000500BE0D2E6B3D0A17|0123456789ABCDEF|"
    "FEDCBA9876543210|1122334455667788|8877665544332211|SBZ00001";
// The list as the pass sees it, GBK "|"-separated: two such characters.
inline constexpr char kUncommonListGbk[] = "\x90\x5C|\x81\x5C";

}  // namespace tolvar::bench
