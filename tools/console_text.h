// Text on its way to the tool's console: the library's texts are GBK, and a
// UTF-8 console (or the --json document) gets them converted.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::tools {

// GBK text as UTF-8; a byte GBK cannot read becomes "?".
std::string GbkToUtf8(std::string_view gbk);

// The text as the console shows it: converted when utf8, the bytes as they
// are otherwise.
inline std::string Shown(std::string_view gbk, bool utf8) {
    return utf8 ? GbkToUtf8(gbk) : std::string(gbk);
}

}  // namespace tolvar::tools
