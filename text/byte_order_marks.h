// The byte-order marks an editor may put at the start of a text file: the
// profile reader tells a file's encoding by them, and the uncommon-character
// list file loses a UTF-8 one.
#pragma once

#include <string_view>

namespace tolvar::text {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
inline constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
inline constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

}  // namespace tolvar::text
