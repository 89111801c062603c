// tolvar-code-page-table: prints what the library's two code-page conversions
// give for every code, so that the Linux and the Windows build can be
// compared line by line (tests/windows/compare-code-page.sh).
//
//   A XX UUUU...     AnsiToWide of the one-byte code XX
//   A XXYY UUUU...   AnsiToWide of the two-byte code XXYY (lead 81-FE, trail 40-FE but 7F)
//   W UUUU XX...     WideToAnsi of the character U+UUUU (U+0001-U+FFFF, surrogates left out)
//   F UUUU XX...     the library's table of Windows' best fit (what the profile reader gives
//                    for U+UUUU of a UTF-8 or UTF-16 file), for each character it lists
//
// An empty result prints "-". Characters are in hexadecimal, capital letters.
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "text/code_page_936.h"

namespace {

void PrintAnsiToWide(const std::string& code) {
    std::string line = "A ";
    char hex[8];
    for (unsigned char b : code) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    const std::wstring wide = tolvar::platform::AnsiToWide(code);
    if (wide.empty()) line += " -";
    for (wchar_t c : wide) {
        std::snprintf(hex, sizeof hex, " %04X", static_cast<unsigned>(c));
        line += hex;
    }
    std::puts(line.c_str());
}

void PrintWideToAnsi(wchar_t c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
    std::string line = std::string("W ") + hex + " ";
    const std::string ansi = tolvar::platform::WideToAnsi(std::wstring(1, c));
    if (ansi.empty()) line += "-";
    for (unsigned char b : ansi) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    std::puts(line.c_str());
}

void PrintBestFit(wchar_t c) {
    const tolvar::text::Windows936Code fit = tolvar::text::Windows936BestFit(c);
    if (fit.length == 0) return;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
    std::string line = std::string("F ") + hex + " ";
    for (std::size_t i = 0; i < fit.length; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(fit.bytes[i]));
        line += hex;
    }
    std::puts(line.c_str());
}

}  // namespace

int main() {
    for (int b = 0x01; b <= 0xFF; ++b) PrintAnsiToWide(std::string(1, static_cast<char>(b)));
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            PrintAnsiToWide({static_cast<char>(lead), static_cast<char>(trail)});
        }
    }
    for (unsigned c = 0x0001; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        PrintWideToAnsi(static_cast<wchar_t>(c));
    }
    for (unsigned c = 0x0001; c <= 0xFFFF; ++c) PrintBestFit(static_cast<wchar_t>(c));
    return 0;
}
