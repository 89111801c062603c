#include "tools/console_text.h"

#include <algorithm>

#include "tools/os/inspection.h"

namespace tolvar::tools {
namespace {

void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The bytes a UTF-8 sequence takes from its lead byte on (0: none starts
// here), and the range its second byte must lie in: RFC 3629 has no overlong
// form, no surrogate and nothing past U+10FFFF.
struct Utf8Form {
    std::size_t length;
    unsigned char secondLow;
    unsigned char secondHigh;
};

Utf8Form Utf8FormOf(unsigned char lead) {
    constexpr unsigned char kLow = 0x80, kHigh = 0xBF;
    if (lead < 0x80) return {1, kLow, kHigh};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, kLow, kHigh};
    if (lead == 0xE0) return {3, 0xA0, kHigh};
    if (lead == 0xED) return {3, kLow, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, kLow, kHigh};
    if (lead == 0xF0) return {4, 0x90, kHigh};
    if (lead == 0xF4) return {4, kLow, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, kLow, kHigh};
    return {0, kLow, kHigh};
}

// Whether a whole, well-formed sequence starts at `at`.
bool WholeUtf8At(std::string_view text, std::size_t at, const Utf8Form& form) {
    if (form.length == 0 || text.size() - at < form.length) return false;
    for (std::size_t k = 1; k < form.length; ++k) {
        const auto byte = static_cast<unsigned char>(text[at + k]);
        const bool second = k == 1;
        if (byte < (second ? form.secondLow : 0x80) || byte > (second ? form.secondHigh : 0xBF)) return false;
    }
    return true;
}

}  // namespace

bool IsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Form form = Utf8FormOf(static_cast<unsigned char>(text[at]));
        if (!WholeUtf8At(text, at, form)) return false;
        at += form.length;
    }
    return true;
}

std::string ErrorLineAsUtf8(std::string_view line) { return IsUtf8(line) ? std::string(line) : GbkToUtf8(line); }

std::string ShownError(std::string_view text, bool utf8) {
    if (!utf8) return std::string(text);
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out += ErrorLineAsUtf8(text.substr(start, end - start));
        if (end < text.size()) out.push_back('\n');
        start = end + 1;
    }
    return out;
}

std::string GbkToUtf8(std::string_view gbk) {
    std::wstring wide = os::CodePage936ToWide(gbk);
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        unsigned long cp = static_cast<unsigned long>(wide[i]);
        // Windows' wide text is UTF-16: join a surrogate pair.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < wide.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(wide[++i]) - 0xDC00);
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace tolvar::tools
