// The compact writer of result documents. jsoncpp's own writers read bytes
// above 0x7F as UTF-8, which GBK text is not, so the library writes the text
// itself: no white space, members in byte order of their keys, strings escaped
// byte by byte, bytes above 0x7F copied unchanged, one line feed at the end.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

#include "json/uncommon_characters.h"

namespace tolvar::json {

// The most a byte of a string grows to: "\u00XX" for a control byte.
inline constexpr std::size_t kLongestByteEscape = 6;

// The document's text, after the uncommon-character pass with list (a read
// takes it from the user's store once, ReadUncommonCharacterList).
std::string WriteDocumentText(const Json::Value& document, const UncommonCharacterList& list);

// The document's text before the uncommon-character pass.
std::string WriteCompact(const Json::Value& document);

}  // namespace tolvar::json
