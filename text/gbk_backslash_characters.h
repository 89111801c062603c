// The GBK characters whose second byte is 0x5C (a backslash), by their
// Unicode code points: what the uncommon-character list is made of. A list
// that holds nothing else converts to GBK by this table alone, without
// opening a code-page converter for each written document; the table is
// checked against the system's own conversion by the code-page tests.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::text {

struct BackslashCharacter {
    char32_t codePoint;
    unsigned char leadByte;  // the character is leadByte, 0x5C
};

// Sorted by code point; every lead byte has one in code page 936 (those of
// 0xA1 to 0xA7 and 0xFE are user-defined characters).
inline constexpr BackslashCharacter kGbkBackslashCharacters[] = {
    {0x2010, 0xa9}, {0x2558, 0xa8}, {0x4e57, 0x81}, {0x4fd3, 0x82}, {0x50dc, 0x83}, {0x5213, 0x84},
    {0x533c, 0x85}, {0x54f1, 0x86}, {0x5630, 0x87}, {0x573d, 0x88}, {0x5861, 0x89}, {0x596c, 0x8a},
    {0x5a86, 0x8b}, {0x5b7f, 0x8c}, {0x5cd4, 0x8d}, {0x5dbe, 0x8e}, {0x5eeb, 0x8f}, {0x603d, 0x90},
    {0x616d, 0x91}, {0x6283, 0x92}, {0x63ec, 0x93}, {0x64fb, 0x94}, {0x661e, 0x95}, {0x6736, 0x96},
    {0x688a, 0x97}, {0x698e, 0x98}, {0x6a7d, 0x99}, {0x6b55, 0x9a}, {0x6c91, 0x9b}, {0x6dfa, 0x9c},
    {0x6f12, 0x9d}, {0x7004, 0x9e}, {0x7105, 0x9f}, {0x71f6, 0xa0}, {0x730f, 0xaa}, {0x7395, 0xab},
    {0x741d, 0xac}, {0x74a1, 0xad}, {0x751b, 0xae}, {0x75cb, 0xaf}, {0x7668, 0xb0}, {0x76f6, 0xb1},
    {0x7788, 0xb2}, {0x781b, 0xb3}, {0x78b6, 0xb4}, {0x792c, 0xb5}, {0x79b1, 0xb6}, {0x7a43, 0xb7},
    {0x7ac6, 0xb8}, {0x7b61, 0xb9}, {0x7bed, 0xba}, {0x7c60, 0xbb}, {0x7cea, 0xbc}, {0x7d53, 0xbd},
    {0x7db7, 0xbe}, {0x7e17, 0xbf}, {0x7e7a, 0xc0}, {0x7f82, 0xc1}, {0x801a, 0xc2}, {0x80bb, 0xc3},
    {0x816c, 0xc4}, {0x81f7, 0xc5}, {0x82a2, 0xc6}, {0x837a, 0xc7}, {0x841b, 0xc8}, {0x84a4, 0xc9},
    {0x8526, 0xca}, {0x85a5, 0xcb}, {0x861a, 0xcc}, {0x869b, 0xcd}, {0x8744, 0xce}, {0x87ce, 0xcf},
    {0x8846, 0xd0}, {0x88d3, 0xd1}, {0x8956, 0xd2}, {0x89be, 0xd3}, {0x8a3a, 0xd4}, {0x8aa0, 0xd5},
    {0x8b00, 0xd6}, {0x8b62, 0xd7}, {0x8c5b, 0xd8}, {0x8cca, 0xd9}, {0x8d72, 0xda}, {0x8e08, 0xdb},
    {0x8e99, 0xdc}, {0x8f01, 0xdd}, {0x8f61, 0xde}, {0x904b, 0xdf}, {0x90f3, 0xe0}, {0x9186, 0xe1},
    {0x9202, 0xe2}, {0x9262, 0xe3}, {0x92c5, 0xe4}, {0x9326, 0xe5}, {0x9388, 0xe6}, {0x93eb, 0xe7},
    {0x944c, 0xe8}, {0x9588, 0xe9}, {0x95ec, 0xea}, {0x96b2, 0xeb}, {0x9744, 0xec}, {0x97c1, 0xed},
    {0x982b, 0xee}, {0x98b8, 0xef}, {0x9926, 0xf0}, {0x99b6, 0xf1}, {0x9a16, 0xf2}, {0x9aaa, 0xf3},
    {0x9b28, 0xf4}, {0x9b98, 0xf5}, {0x9bf8, 0xf6}, {0x9c58, 0xf7}, {0x9cff, 0xf8}, {0x9d5f, 0xf9},
    {0x9dbf, 0xfa}, {0x9e24, 0xfb}, {0x9ed2, 0xfc}, {0x9f56, 0xfd},
    // The user-defined areas, which code page 936 maps to the private-use area.
    {0xe4e2, 0xa1}, {0xe542, 0xa2}, {0xe5a2, 0xa3}, {0xe602, 0xa4}, {0xe662, 0xa5}, {0xe6c2, 0xa6},
    {0xe722, 0xa7}, {0xe821, 0xfe}
};

// Every character of the table, in the order of its GBK code, as UTF-8 text
// with a "|" between them: the complete uncommon-character list, which the
// kits ship as tolvar-gbk-backslash-characters.txt and tolvar-read installs.
inline std::string CompleteBackslashCharacterList() {
    BackslashCharacter byLead[std::size(kGbkBackslashCharacters)];
    std::copy(std::begin(kGbkBackslashCharacters), std::end(kGbkBackslashCharacters), byLead);
    std::sort(std::begin(byLead), std::end(byLead),
              [](const BackslashCharacter& a, const BackslashCharacter& b) { return a.leadByte < b.leadByte; });
    std::string list;
    for (const BackslashCharacter& c : byLead) {
        if (!list.empty()) list.push_back('|');
        // Three bytes of UTF-8: every code point of the table is from U+0800 to U+FFFF.
        list.push_back(static_cast<char>(0xE0 | (c.codePoint >> 12)));
        list.push_back(static_cast<char>(0x80 | ((c.codePoint >> 6) & 0x3F)));
        list.push_back(static_cast<char>(0x80 | (c.codePoint & 0x3F)));
    }
    return list;
}

// The GBK text of a UTF-8 text made only of ASCII and the characters above;
// nothing when it holds anything else (the caller then converts it in full).
inline std::optional<std::string> BackslashCharactersToGbk(std::string_view utf8) {
    std::string gbk;
    gbk.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[at]);
        if (b < 0x80) {
            gbk.push_back(static_cast<char>(b));
            ++at;
            continue;
        }
        // Every character of the table takes three bytes in UTF-8, and a
        // three-byte sequence that decodes to one of them is its only form.
        if ((b & 0xF0) != 0xE0 || at + 3 > utf8.size()) return std::nullopt;
        auto b1 = static_cast<unsigned char>(utf8[at + 1]);
        auto b2 = static_cast<unsigned char>(utf8[at + 2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return std::nullopt;
        char32_t codePoint = static_cast<char32_t>((b & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F));
        const BackslashCharacter* end = std::end(kGbkBackslashCharacters);
        const BackslashCharacter* found = std::lower_bound(
            std::begin(kGbkBackslashCharacters), end, codePoint,
            [](const BackslashCharacter& c, char32_t cp) { return c.codePoint < cp; });
        if (found == end || found->codePoint != codePoint) return std::nullopt;
        gbk.push_back(static_cast<char>(found->leadByte));
        gbk.push_back('\\');
        at += 3;
    }
    return gbk;
}

}  // namespace tolvar::text
