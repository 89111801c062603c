#include "tools/console_text.h"

#include "platform/inspect.h"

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

}  // namespace

std::string Utf8Checked(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t following = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1
                                      : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : 4;
        bool whole = following < 4;
        for (std::size_t k = 1; whole && k <= following; ++k)
            whole = at + k < text.size() && (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80;
        if (!whole) {
            out.push_back('?');
            ++at;
            continue;
        }
        out.append(text.substr(at, following + 1));
        at += following + 1;
    }
    return out;
}

std::string GbkToUtf8(std::string_view gbk) {
    std::wstring wide = platform::CodePage936ToWide(gbk);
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
