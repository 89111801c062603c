// The POSIX text conversions: iconv for code page 936, with what Windows
// adds to it.
#include "platform/text_conversion.h"
#include "platform/text_conversion_posix.h"

#include "text/code_page_936.h"
#include "text/gbk.h"

namespace tolvar::platform {

namespace {

const std::string_view kWideQuestionMark{reinterpret_cast<const char*>(L"?"), sizeof(wchar_t)};

}  // namespace

std::wstring WideFromBytes(const std::string& bytes) {
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    bytes.copy(reinterpret_cast<char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return wide;
}

std::optional<std::string> AnsiFromWide(std::wstring_view wide, std::string_view replacement) {
    Converter toAnsi(kAnsiCodePage, kWideEncoding);
    if (!toAnsi.ok()) return std::nullopt;
    std::string ansi;
    auto appendRun = [&](std::size_t from, std::size_t to) {
        std::string_view run(reinterpret_cast<const char*>(wide.data() + from), (to - from) * sizeof(wchar_t));
        return toAnsi.Append(run, ansi, sizeof(wchar_t), replacement);
    };
    std::size_t run = 0;
    for (std::size_t at = 0; at < wide.size(); ++at) {
        const text::Windows936Code code = text::Windows936OnlyCode(wide[at]);
        if (code.length == 0) continue;
        if (!appendRun(run, at)) return std::nullopt;
        ansi.append(code.bytes, code.length);
        run = at + 1;
    }
    if (!appendRun(run, wide.size())) return std::nullopt;
    return ansi;
}

std::wstring AnsiToWide(std::string_view ansi) {
    Converter toWide(kWideEncoding, kAnsiCodePage);
    if (ansi.empty() || !toWide.ok()) return {};
    // iconv takes the runs between the codes that only Windows maps.
    std::string bytes;
    std::size_t run = 0;
    for (std::size_t at = 0; at < ansi.size();) {
        const std::size_t length = text::GbkCharacterLength(ansi, at);
        if (wchar_t only = text::Windows936OnlyCharacter(ansi.substr(at, length))) {
            toWide.Append(ansi.substr(run, at - run), bytes, 1, kWideQuestionMark);
            bytes.append(reinterpret_cast<const char*>(&only), sizeof only);
            run = at + length;
        }
        at += length;
    }
    toWide.Append(ansi.substr(run), bytes, 1, kWideQuestionMark);
    std::wstring wide = WideFromBytes(bytes);
    return wide.substr(0, wide.find(L'\0'));
}

std::string WideToAnsi(std::wstring_view wide) {
    if (wide.empty()) return {};
    std::string ansi = AnsiFromWide(wide, "?").value_or(std::string());
    return ansi.substr(0, ansi.find('\0'));
}

}  // namespace tolvar::platform
