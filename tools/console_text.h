// Text on its way to the tool's console: the library's documents and
// standard output are GBK, and a UTF-8 console (or the --json document) gets
// them converted; of its standard error only the lines that are no UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::tools {

// GBK text (code page 936, whatever the system's ANSI code page) as UTF-8;
// a byte GBK cannot read becomes "?".
std::string GbkToUtf8(std::string_view gbk);

// Whether the text is well-formed UTF-8 (no overlong form, no surrogate,
// nothing past U+10FFFF).
bool IsUtf8(std::string_view text);

// A line of the library's standard error as UTF-8. Its streams there are
// two: the SOAP run time's fault reports, UTF-8 already, and the trace
// lines, in the ANSI code page (a path, the system's reason: GBK on the
// workstations): a line that is no UTF-8 is decoded from code page 936.
std::string ErrorLineAsUtf8(std::string_view line);

// Standard error as the console shows it: each line converted when utf8,
// the bytes as they are otherwise.
std::string ShownError(std::string_view text, bool utf8);

// The text as the console shows it: converted when utf8, the bytes as they
// are otherwise.
inline std::string Shown(std::string_view gbk, bool utf8) {
    return utf8 ? GbkToUtf8(gbk) : std::string(gbk);
}

}  // namespace tolvar::tools
