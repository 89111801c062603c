// The ANSI code page and wide text (text_conversion_posix.cpp,
// text_conversion_win32.cpp).
#pragma once

#include <string>
#include <string_view>

namespace tolvar::platform {

// Conversions between the ANSI code page (GBK, code page 936) and wide text,
// as Windows code page 936 maps every one- and two-byte code on both OSes.
// They never touch the C runtime locale. A character GBK cannot represent
// becomes "?" (Windows writes some as a best-fit look-alike); AnsiToWide
// turns an invalid byte into "?".
std::wstring AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::wstring_view wide);

}  // namespace tolvar::platform
