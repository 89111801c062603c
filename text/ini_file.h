// The initialisation-file format of the Windows profile reader, as plain text
// work, so that systems without that reader answer exactly as it does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::text {

// The file's bytes as the profile reader reads them: a file that begins with
// a UTF-8, UTF-16LE or UTF-16BE byte-order mark is converted to the ANSI code
// page (GBK), "?" for what it cannot hold (in a value, Windows' look-alike
// where it has one: Windows matches names before it converts, so a name
// holding such a character names nothing); any other file is that code page,
// a lead byte without its trail byte (the file's end, a line end, a NUL or
// any other byte that cannot follow it) read as one "?" with that byte.
// IniTextNeedsConversion is false when IniTextInAnsi gives the bytes as they
// are. The conversion of wide text to the code page ("?" for what it cannot
// hold) is the system's, handed in: platform::WideToAnsi.
enum class IniEncoding { Ansi, Utf8, Utf16Le, Utf16Be };
IniEncoding DetectIniEncoding(std::string_view bytes);
bool IniTextNeedsConversion(std::string_view bytes);
using WideToAnsiConversion = std::string (*)(std::wstring_view wide);
std::string IniTextInAnsi(std::string_view bytes, WideToAnsiConversion wideToAnsi);

// The value of key in section of an initialisation file's text in the ANSI
// code page (IniTextInAnsi gives it from the file's bytes):
// - a line ends at a line feed or a carriage return;
// - section and key names match without regard to ASCII letter case;
// - the first matching section is searched, and in it the first matching key;
// - blanks (Ctrl-Z among them) around a name or a value, and inside a
//   section's brackets, are not part of it;
// - a section's name runs to the last "]" of its line;
// - a line without "=" is a key whose value is "";
// - a name or a value ends at a NUL byte;
// - a value enclosed in a matching pair of double or single quotes loses them
//   (when what they enclose is exactly maxLength characters long, its last
//   character goes with them);
// - everything after "=" is the value (a ";" there is part of it);
// - the value is cut to maxLength bytes, never inside a GBK character;
// - a missing section or key gives "".
std::string FindIniValue(std::string_view text, std::string_view section,
                         std::string_view key, std::size_t maxLength);

// The values of several keys, in the order asked, each as FindIniValue gives
// it, from one walk of the text: a card read asks four.
struct IniName {
    std::string_view section;
    std::string_view key;
};
std::vector<std::string> FindIniValues(std::string_view text, const std::vector<IniName>& names,
                                       std::size_t maxLength);

// True when the reader takes two section or key names for the same name.
bool SameIniName(std::string_view a, std::string_view b);

// The names in an initialisation file's text as the reader above sees them:
// each section (in the order of the file, repeats included) with the keys of
// its lines. Keys before the first section belong to no section and are left
// out, as the reader never looks at them.
struct IniSectionNames {
    std::string name;
    std::vector<std::string> keys;
};
std::vector<IniSectionNames> ListIniNames(std::string_view text);

}  // namespace tolvar::text
