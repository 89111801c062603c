// What Windows code page 936 maps beyond glibc's CP936: the user-defined
// areas of GBK and the two-byte codes GBK leaves unassigned, which Windows
// gives characters of the private-use area from U+E000 in code order (the
// user-made characters of rare names live there), and the byte 0xFF, which it
// gives U+F8F5. The POSIX conversions add these to iconv's so that both builds
// turn every one- and two-byte code into the same character. Plain table
// work, the same on every OS.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvar::text {

// The character Windows gives the code (one byte, or a lead and a trail
// byte), or 0 when it is one that glibc's CP936 converts the same way.
wchar_t Windows936OnlyCharacter(std::string_view code);

// The code Windows gives one of those characters: its one or two bytes, or
// length 0 for every other character.
struct Windows936Code {
    char bytes[2] = {};
    std::size_t length = 0;
};
Windows936Code Windows936OnlyCode(wchar_t character);

// The look-alike Windows writes for a character GBK lacks (its best fit, as
// the profile reader gives such a character in a value of a UTF-8 or UTF-16
// file), or length 0 when it writes none.
Windows936Code Windows936BestFit(wchar_t character);

}  // namespace tolvar::text
