// Walking GBK (code page 936) text by whole characters. A lead byte 0x81 to
// 0xFE takes the byte after it; every other byte stands alone. This is plain
// byte work, the same on every OS.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvar::text {

inline constexpr bool IsGbkLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
// A byte that can end a two-byte character: 0x40 to 0xFE but 0x7F.
inline constexpr bool IsGbkTrailByte(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

// What a text that leaves the library (the HSM request, the result document)
// carries in place of a lead byte that starts no character: what both systems
// give such a byte on its own.
inline constexpr char kNoGbkCharacter = '?';

// True when text[at] is a lead byte that no trail byte follows (the text ends
// after it, or the next byte cannot end a character). Left as it is, a
// reader that decodes GBK (Windows' conversion, a host's string type) joins
// the next byte to it: the "<" of a closing tag, or an escaping backslash.
inline bool IsLoneGbkLeadByte(std::string_view text, std::size_t at) {
    return IsGbkLeadByte(static_cast<unsigned char>(text[at])) &&
           (at + 1 == text.size() || !IsGbkTrailByte(static_cast<unsigned char>(text[at + 1])));
}

// Length in bytes of the character that starts at text[at] (1 or 2; a lead
// byte at the very end stands alone).
inline std::size_t GbkCharacterLength(std::string_view text, std::size_t at) {
    return IsGbkLeadByte(static_cast<unsigned char>(text[at])) && at + 1 < text.size() ? 2 : 1;
}

// Where the first lead byte lies that no trail byte follows (the text ends
// after it, or the next byte cannot end a character), or npos: the byte a
// conversion of GBK to wide text and back does not give back as it is (the
// profile reader reads it and the byte after it as one "?"). 0x80 and 0xFF
// are no lead bytes: they stand alone in code page 936.
inline std::size_t FirstBrokenGbkCharacter(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!IsGbkLeadByte(static_cast<unsigned char>(text[at]))) continue;
        if (IsLoneGbkLeadByte(text, at)) return at;
        ++at;
    }
    return std::string_view::npos;
}

// The longest prefix of text of at most maxLength bytes that ends on a
// character boundary.
inline std::size_t CutAtCharacter(std::string_view text, std::size_t maxLength) {
    if (text.size() <= maxLength) return text.size();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t next = at + GbkCharacterLength(text, at);
        if (next > maxLength) break;
        at = next;
    }
    return at;
}

}  // namespace tolvar::text
