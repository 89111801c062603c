#include "json/fast_writer.h"

#include <charconv>
#include <cstdio>

#include "json/uncommon_characters.h"
#include "text/gbk.h"

namespace tolvar::json {
namespace {

// A full success document is about 370 bytes, 540 after an HSM-assisted read.
constexpr std::size_t kUsualTextSize = 960;

// A lead byte: it and its trail byte are copied as one character, or it
// becomes "?" when it starts none.
constexpr char kLeadByte = 'L';

// What each byte becomes inside quotes: 0 = itself, otherwise the letter of a
// two-byte escape, or 'u' for the six-byte form.
constexpr char EscapeOf(unsigned char b) {
    if (text::IsGbkLeadByte(b)) return kLeadByte;
    switch (b) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return b < 0x20 ? 'u' : 0;
    }
}

struct EscapeTable {
    char of[256];
    constexpr EscapeTable() : of() {
        for (int b = 0; b < 256; ++b) of[b] = EscapeOf(static_cast<unsigned char>(b));
    }
};
constexpr EscapeTable kEscapes;

void AppendQuoted(std::string& out, const char* begin, const char* end) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('"');
    const char* run = begin;
    for (const char* p = begin; p != end; ++p) {
        char escape = kEscapes.of[static_cast<unsigned char>(*p)];
        if (escape == 0) continue;
        if (escape == kLeadByte) {
            // A lead byte left without its character would take the escaping
            // backslash after it along in a host that decodes GBK before it
            // parses, and the escaped quotation mark would end the string.
            if (text::IsLoneGbkLeadByte(std::string_view(p, static_cast<std::size_t>(end - p)), 0)) {
                out.append(run, static_cast<std::size_t>(p - run));
                run = p + 1;
                out.push_back(text::kNoGbkCharacter);
                continue;
            }
            // The whole character; a second byte 0x5C is doubled as any
            // backslash (the uncommon-character pass puts it back).
            if (*++p != '\\') continue;
            escape = '\\';
        }
        // (pointer, length): the iterator-pair append goes through a much
        // slower replace in libstdc++.
        out.append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        out.push_back('\\');
        out.push_back(escape);
        if (escape == 'u') {
            auto b = static_cast<unsigned char>(*p);
            const char digits[] = {'0', '0', kHex[b >> 4], kHex[b & 0xF]};
            static_assert(2 + sizeof digits == kLongestByteEscape);
            out.append(digits, sizeof digits);
        }
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

template <typename Number>
void AppendNumber(std::string& out, Number n) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, result.ptr);
}

void AppendValue(std::string& out, const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue: out += "null"; break;
        case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
        case Json::intValue: AppendNumber(out, value.asLargestInt()); break;
        case Json::uintValue: AppendNumber(out, value.asLargestUInt()); break;
        case Json::realValue: {
            char digits[32];
            int n = std::snprintf(digits, sizeof digits, "%.17g", value.asDouble());
            out.append(digits, static_cast<std::size_t>(n));
            break;
        }
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            AppendQuoted(out, begin, end);
            break;
        }
        case Json::arrayValue: {
            out.push_back('[');
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i) out.push_back(',');
                AppendValue(out, value[i]);
            }
            out.push_back(']');
            break;
        }
        case Json::objectValue: {
            // jsoncpp keeps members ordered by their key bytes (unsigned, a
            // prefix first), which is the order the text wants.
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(), end = value.end(); it != end; ++it) {
                if (!first) out.push_back(',');
                first = false;
                const char* keyEnd = nullptr;
                const char* key = it.memberName(&keyEnd);
                AppendQuoted(out, key, keyEnd);
                out.push_back(':');
                AppendValue(out, *it);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

std::string WriteCompact(const Json::Value& document) {
    std::string text;
    // Room for a full card document at once, kept under the size from which
    // malloc treats a request as large (and first tidies its free lists).
    text.reserve(kUsualTextSize);
    AppendValue(text, document);
    text.push_back('\n');
    return text;
}

std::string WriteDocumentText(const Json::Value& document, const UncommonCharacterList& list) {
    std::string text = WriteCompact(document);
    ApplyUncommonCharacterPassInPlace(text, list);
    return text;
}

}  // namespace tolvar::json
