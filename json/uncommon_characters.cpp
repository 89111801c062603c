#include "json/uncommon_characters.h"

#include <array>

#include "platform/gbk.h"
#include "platform/platform.h"

namespace tolvar::json {
namespace {

constexpr char kSeparator = '|';
constexpr unsigned char kBackslash = 0x5C;

// Lead bytes of the listed characters: a listed character is known by its
// lead byte alone, since its second byte is always 0x5C.
std::array<bool, 256> ListedLeadBytes(const UncommonCharacterList& list) {
    std::array<bool, 256> listed{};
    for (const std::string& entry : list) {
        if (entry.size() != 2 || static_cast<unsigned char>(entry[1]) != kBackslash) continue;
        auto lead = static_cast<unsigned char>(entry[0]);
        if (platform::IsGbkLeadByte(lead)) listed[lead] = true;
    }
    return listed;
}

}  // namespace

UncommonCharacterList SplitUncommonCharacterList(std::string_view listText) {
    UncommonCharacterList list;
    std::size_t start = 0;
    while (start <= listText.size()) {
        std::size_t end = listText.find(kSeparator, start);
        if (end == std::string_view::npos) end = listText.size();
        if (end > start) list.emplace_back(listText.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

UncommonCharacterList ReadUncommonCharacterList() {
    return SplitUncommonCharacterList(platform::ReadUncommonCharacterListText());
}

std::string ApplyUncommonCharacterPass(std::string_view text, const UncommonCharacterList& list) {
    std::array<bool, 256> listed = ListedLeadBytes(list);
    bool anyListed = false;
    for (bool b : listed) anyListed |= b;
    if (!anyListed) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = platform::GbkCharacterLength(text, at);
        bool repair = length == 2 && listed[static_cast<unsigned char>(text[at])] &&
                      static_cast<unsigned char>(text[at + 1]) == kBackslash &&
                      at + 2 < text.size() && static_cast<unsigned char>(text[at + 2]) == kBackslash;
        out.append(text, at, length);
        at += repair ? 3 : length;
    }
    return out;
}

}  // namespace tolvar::json
