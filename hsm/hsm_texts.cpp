#include "hsm/hsm_texts.h"

#include "text/decimal.h"
#include "text/gbk.h"

namespace tolvar::hsm {
namespace {

constexpr char kRequestStart[] = "<![CDATA[<ROOT>";
constexpr char kRequestEnd[] = "</ROOT>]]>";

// A lead byte that starts no two-byte character goes as "?": left as it is,
// Windows would join the next byte to it, the "<" of the closing tag or the
// "&" of an entity.
void AppendEscaped(std::string& text, std::string_view value) {
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (text::IsGbkLeadByte(static_cast<unsigned char>(c))) {
            if (text::IsLoneGbkLeadByte(value, at)) {
                text.push_back(text::kNoGbkCharacter);
                continue;
            }
            text.append(value, at, 2);  // the character, whose second byte is never escaped
            ++at;
            continue;
        }
        switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            default: text.push_back(c);
        }
    }
}

void AppendElement(std::string& text, std::string_view name, std::string_view value) {
    text.append("<").append(name).append(">");
    AppendEscaped(text, value);
    text.append("</").append(name).append(">");
}

// What lies between the first opening and the first closing tag; empty when
// either is missing or the closing tag does not come after the opening one.
std::string Between(std::string_view reply, std::string_view open, std::string_view close) {
    std::size_t start = reply.find(open);
    std::size_t end = reply.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos) return {};
    start += open.size();
    if (end < start) return {};
    return std::string(reply.substr(start, end - start));
}

// What follows the first opening tag up to the closing tag (or the end of
// the reply), cut to at most kHsmResultMaxLength bytes at the last whole
// character: a lead byte left without its second byte would take the "|"
// after it in the second step's input as one character.
std::string Result(std::string_view reply, std::string_view open, std::string_view close) {
    std::size_t start = reply.find(open);
    if (start == std::string_view::npos) return {};
    start += open.size();
    std::size_t length = reply.find(close, start);
    if (length != std::string_view::npos) length -= start;
    std::string_view value = reply.substr(start, length);
    return std::string(value.substr(0, text::CutAtCharacter(value, kHsmResultMaxLength)));
}

}  // namespace

std::string BuildHsmRequestText(const HsmRequestValues& values) {
    std::string text = kRequestStart;
    for (const drivers::Step1Field& field : drivers::kStep1Layout)
        if (field.requestTag) AppendElement(text, field.requestTag, values.*field.value);
    AppendElement(text, "MSGNO", kHsmMessageNumber);
    return text + kRequestEnd;
}


HsmReply ReadHsmReply(std::string_view reply, bool inDivisorEmpty, bool outDivisorEmpty) {
    HsmReply read;
    read.retcodeText = Between(reply, kRetcodeOpenTag, kRetcodeCloseTag);
    read.retcode = text::ReadDecimal(read.retcodeText);
    if (read.retcode == kHsmReplySucceeded) {
        if (!inDivisorEmpty) read.result1 = Result(reply, kResult1OpenTag, kResult1CloseTag);
        if (!outDivisorEmpty) read.result2 = Result(reply, kResult2OpenTag, kResult2CloseTag);
    }
    read.retText = Between(reply, kRetTextOpenTag, kRetTextCloseTag);
    return read;
}

}  // namespace tolvar::hsm
