// The HSM service's text as the host's console shows it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "hsm/hsm_texts.h"

namespace tolvar::hsm {

// Control bytes (below 0x20, and 0x7F) as "\xHH", so that no reply can clear
// the host's screen, move its cursor or start a line of its own. Byte by
// byte: no control byte is ever part of a longer character, neither in GBK
// (the console lines) nor in UTF-8 (the run time's fault reports).
inline std::string ConsoleText(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            shown.push_back(c);
            continue;
        }
        shown += "\\x";
        shown.push_back(kHex[b >> 4]);
        shown.push_back(kHex[b & 0xF]);
    }
    return shown;
}

// RESULT1 and RESULT2 are the card's key material: hosts that are services
// keep standard output in log files, so the console shows only a value's
// length, and its first and last two bytes when it is plain printable ASCII
// of at least kMaskedEndsFrom bytes: "32 bytes 01...EF", else "5 bytes".
inline constexpr std::size_t kMaskedEnds = 2;
inline constexpr std::size_t kMaskedEndsFrom = 8;

inline std::string MaskedResult(std::string_view value) {
    std::string shown = std::to_string(value.size()) + (value.size() == 1 ? " byte" : " bytes");
    bool plain = value.size() >= kMaskedEndsFrom;
    for (char c : value) plain = plain && c >= 0x20 && c <= 0x7E;
    if (plain) {
        shown.append(" ").append(value.substr(0, kMaskedEnds)).append("...");
        shown.append(value.substr(value.size() - kMaskedEnds));
    }
    return shown;
}

// The reply text with what follows every <RESULT1> and <RESULT2>, up to its
// closing tag or the end of the reply, masked: more than the read takes. The
// tags are looked for as XML escapes them too ("&lt;RESULT1&gt;"), as a SOAP
// Fault's detail keeps them in the run time's report.
inline std::string MaskedReplyText(std::string_view reply) {
    std::string masked(reply);
    const std::pair<std::string_view, std::string_view> tags[] = {
        {kResult1OpenTag, kResult1CloseTag},
        {kResult2OpenTag, kResult2CloseTag},
        {"&lt;RESULT1&gt;", "&lt;/RESULT1&gt;"},
        {"&lt;RESULT2&gt;", "&lt;/RESULT2&gt;"}};
    for (const auto& [open, close] : tags) {
        for (std::size_t at = masked.find(open); at != std::string::npos; at = masked.find(open, at)) {
            at += open.size();
            std::size_t end = std::min(masked.find(close, at), masked.size());
            std::string shown = MaskedResult(std::string_view(masked).substr(at, end - at));
            masked.replace(at, end - at, shown);
            at += shown.size();
        }
    }
    return masked;
}

}  // namespace tolvar::hsm
