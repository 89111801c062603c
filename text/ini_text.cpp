// The encodings of an initialisation file, told by its byte-order mark, and
// the conversion to the ANSI code page that the profile reader makes.
#include <algorithm>
#include <string>

#include "text/byte_order_marks.h"
#include "text/code_page_936.h"
#include "text/gbk.h"
#include "text/ini_file.h"

namespace tolvar::text {
namespace {

constexpr wchar_t kUnconvertible = L'?';

bool IsSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// UTF-16 units as the profile reader takes them: one wide character each,
// a surrogate (half of a character past U+FFFF) one that the code page
// cannot hold. An odd last byte is dropped.
std::wstring WideFromUtf16(std::string_view bytes, bool bigEndian) {
    std::wstring wide;
    wide.reserve(bytes.size() / 2);
    for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
        const unsigned first = static_cast<unsigned char>(bytes[at]);
        const unsigned second = static_cast<unsigned char>(bytes[at + 1]);
        const unsigned unit = bigEndian ? first << 8 | second : second << 8 | first;
        wide.push_back(IsSurrogate(unit) ? kUnconvertible : static_cast<wchar_t>(unit));
    }
    return wide;
}

// The length of the UTF-8 sequence a byte of 0x80 or more begins, its
// first byte not counted (0: a byte that begins none).
std::size_t Utf8FollowingBytes(unsigned lead) {
    return lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
}

// UTF-8 as the profile reader takes it: a character past U+FFFF is two
// UTF-16 units the code page cannot hold. A broken sequence is one such unit
// for as many of its bytes as still made a possible character (a lead byte
// and its fitting continuation bytes), and a sequence that the file's end
// cuts short takes the rest of the file with it.
std::wstring WideFromUtf8(std::string_view bytes) {
    std::wstring wide;
    wide.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned lead = static_cast<unsigned char>(bytes[at++]);
        if (lead < 0x80) {
            wide.push_back(static_cast<wchar_t>(lead));
            continue;
        }
        const std::size_t following = Utf8FollowingBytes(lead);
        if (following > bytes.size() - at) {
            wide.push_back(kUnconvertible);
            break;
        }
        unsigned code = lead & (0x7Fu >> (following + 1));
        bool valid = following > 0;
        for (std::size_t i = 0; valid && i < following; ++i) {
            const unsigned next = static_cast<unsigned char>(bytes[at]) ^ 0x80u;
            if (next >= 0x40) {
                valid = false;
                break;
            }
            code = code << 6 | next;
            // Told as soon as the bits so far show it: an overlong form, a
            // surrogate, or past U+10FFFF ends the sequence before this byte
            // when too large, after it otherwise.
            const std::size_t left = following - 1 - i;
            if (left == 1 && code >= (0x110000u >> 6)) {
                valid = false;
                break;
            }
            ++at;
            if ((left == 2 && code < 0x10) || (left == 1 && code < 0x20) ||
                (left == 1 && code >= (0xD800u >> 6) && code <= (0xDFFFu >> 6)) || (left == 0 && code < 0x80))
                valid = false;
        }
        if (!valid) wide.push_back(kUnconvertible);
        else if (code > 0xFFFF) wide.append(2, kUnconvertible);
        else wide.push_back(static_cast<wchar_t>(code));
    }
    return wide;
}

// Which part of its line a character of the file is, as the reader takes
// the line apart: a section line, a key's name, or the value after the
// first "=".
class LinePart {
public:
    bool InValue() const { return part_ == Part::Value; }
    void Take(wchar_t c) {
        if (c == L'\r' || c == L'\n') {
            part_ = Part::Start;
            return;
        }
        if (part_ == Part::Start && !IsLeadingBlank(c)) part_ = c == L'[' ? Part::Section : Part::Name;
        if (part_ == Part::Name && c == L'=') part_ = Part::Value;
    }

private:
    static bool IsLeadingBlank(wchar_t c) {
        return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f' || c == kDosEndOfFile;
    }
    static constexpr wchar_t kDosEndOfFile = L'\x1A';
    enum class Part { Start, Section, Name, Value } part_ = Part::Start;
};

// Wide text in the ANSI code page as the profile reader converts it: a
// character GBK lacks becomes Windows' look-alike for it where it has one,
// in a value. Names it matches on the wide text, where a look-alike names
// nothing ("s\u00F0arch" is no "search"): there such a character is "?".
std::string AnsiWithBestFit(std::wstring_view wide, LinePart& line, WideToAnsiConversion wideToAnsi) {
    std::string ansi;
    std::size_t run = 0;  // where the characters converted as they are begin
    for (std::size_t at = 0; at < wide.size(); ++at) {
        const bool inValue = line.InValue();
        line.Take(wide[at]);
        const Windows936Code fit = Windows936BestFit(wide[at]);
        if (fit.length == 0) continue;
        ansi += wideToAnsi(wide.substr(run, at - run));
        if (inValue)
            ansi.append(fit.bytes, fit.length);
        else
            ansi.push_back(static_cast<char>(kUnconvertible));
        run = at + 1;
    }
    return ansi + wideToAnsi(wide.substr(run));
}

// Wide text in the ANSI code page, NULs kept: they end names and values,
// not the file (nor the line).
std::string AnsiKeepingNuls(std::wstring_view wide, WideToAnsiConversion wideToAnsi) {
    std::string ansi;
    ansi.reserve(wide.size());
    LinePart line;
    for (std::size_t start = 0; start <= wide.size();) {
        std::size_t nul = std::min(wide.find(L'\0', start), wide.size());
        ansi += AnsiWithBestFit(wide.substr(start, nul - start), line, wideToAnsi);
        if (nul < wide.size()) ansi.push_back('\0');
        start = nul + 1;
    }
    return ansi;
}

// A GBK file as the profile reader reads it: a broken character is one "?",
// and takes the byte after its lead byte with it, be that a line end, but
// not a NUL. Every other byte and pair comes back unchanged.
std::string GbkAsProfileReaderReadsIt(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (!IsGbkLeadByte(byte)) {
            text.push_back(bytes[at++]);
            continue;
        }
        const bool last = at + 1 == bytes.size();
        if (!last && IsGbkTrailByte(static_cast<unsigned char>(bytes[at + 1]))) {
            text.append(bytes.substr(at, 2));
            at += 2;
        } else {
            text.push_back('?');
            at += !last && bytes[at + 1] == '\0' ? 1 : 2;
        }
    }
    return text;
}

}  // namespace

bool IniTextNeedsConversion(std::string_view bytes) {
    return DetectIniEncoding(bytes) != IniEncoding::Ansi || FirstBrokenGbkCharacter(bytes) != std::string_view::npos;
}

IniEncoding DetectIniEncoding(std::string_view bytes) {
    if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) return IniEncoding::Utf8;
    if (bytes.substr(0, kUtf16LeBom.size()) == kUtf16LeBom) return IniEncoding::Utf16Le;
    if (bytes.substr(0, kUtf16BeBom.size()) == kUtf16BeBom) return IniEncoding::Utf16Be;
    return IniEncoding::Ansi;
}

std::string IniTextInAnsi(std::string_view bytes, WideToAnsiConversion wideToAnsi) {
    switch (DetectIniEncoding(bytes)) {
        case IniEncoding::Ansi: return GbkAsProfileReaderReadsIt(bytes);
        case IniEncoding::Utf8: return AnsiKeepingNuls(WideFromUtf8(bytes.substr(kUtf8Bom.size())), wideToAnsi);
        case IniEncoding::Utf16Le:
            return AnsiKeepingNuls(WideFromUtf16(bytes.substr(kUtf16LeBom.size()), false), wideToAnsi);
        case IniEncoding::Utf16Be:
            return AnsiKeepingNuls(WideFromUtf16(bytes.substr(kUtf16BeBom.size()), true), wideToAnsi);
    }
    return std::string(bytes);
}


}  // namespace tolvar::text
