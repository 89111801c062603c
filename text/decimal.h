// Reading a text as a decimal integer the way the C runtime's atoi does,
// without its undefined behaviour on overflow. Plain text work, the same on
// every OS; the configuration and the HSM reply both read numbers this way.
#pragma once

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

namespace tolvar::text {

// Leading white space, an optional sign, digits up to the first non-digit; 0
// without digits. Out-of-range numbers stop at the nearest int limit.
inline int ReadDecimal(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at])) ++at;
    bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// n in decimal. snprintf rather than std::to_string, whose digit table is a
// GNU unique symbol that would keep the library from ever unloading.
inline std::string DecimalText(int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", n);
    return digits;
}

}  // namespace tolvar::text
