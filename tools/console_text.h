// Text on its way to the tool's console: the library's documents and
// standard output are GBK, and a UTF-8 console (or the --json document) gets
// them converted; its standard error is UTF-8 and goes out as it is.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::tools {

// GBK text (code page 936, whatever the system's ANSI code page) as UTF-8;
// a byte GBK cannot read becomes "?".
std::string GbkToUtf8(std::string_view gbk);

// Text that should be UTF-8 (the library's standard error: the SOAP run
// time's fault reports, the trace lines with their paths), each byte that
// starts no well-formed UTF-8 sequence (no overlong form, no surrogate,
// nothing past U+10FFFF) as "?", so that a JSON document can hold it.
std::string Utf8Checked(std::string_view text);

// The text as the console shows it: converted when utf8, the bytes as they
// are otherwise.
inline std::string Shown(std::string_view gbk, bool utf8) {
    return utf8 ? GbkToUtf8(gbk) : std::string(gbk);
}

}  // namespace tolvar::tools
