#include "json/uncommon_characters.h"

#include <algorithm>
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
    for (const std::string& entry : list)
        if (IsRepairableEntry(entry)) listed[static_cast<unsigned char>(entry[0])] = true;
    return listed;
}

}  // namespace

std::vector<std::string_view> ListTextPieces(std::string_view listText) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= listText.size()) {
        std::size_t end = listText.find(kSeparator, start);
        if (end == std::string_view::npos) end = listText.size();
        pieces.push_back(listText.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

UncommonCharacterList SplitUncommonCharacterList(std::string_view listText) {
    UncommonCharacterList list;
    if (listText.empty()) return list;  // the common case: no list at all
    for (std::string_view piece : ListTextPieces(listText))
        if (!piece.empty()) list.emplace_back(piece);
    return list;
}

bool IsRepairableEntry(std::string_view entry) {
    return entry.size() == 2 && platform::IsGbkLeadByte(static_cast<unsigned char>(entry[0])) &&
           static_cast<unsigned char>(entry[1]) == kBackslash;
}

UncommonCharacterList ReadUncommonCharacterList() {
    return SplitUncommonCharacterList(platform::ReadUncommonCharacterListText());
}

std::string ApplyUncommonCharacterPass(std::string_view text, const UncommonCharacterList& list) {
    if (std::none_of(list.begin(), list.end(), [](const std::string& e) { return IsRepairableEntry(e); })) return std::string(text);
    const std::array<bool, 256> listed = ListedLeadBytes(list);
    // Copies the text in runs between repairs: a byte-by-byte append would
    // cost more than writing the whole document.
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this offset is in out
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size; ++at) {
        auto lead = static_cast<unsigned char>(text[at]);
        if (!platform::IsGbkLeadByte(lead) || at + 1 == size) continue;  // a one-byte character
        bool repair = listed[lead] && at + 2 < size &&
                      static_cast<unsigned char>(text[at + 1]) == kBackslash &&
                      static_cast<unsigned char>(text[at + 2]) == kBackslash;
        if (repair) {
            out.append(text, copied, at + 2 - copied);  // up to the character, the doubled byte left out
            copied = at + 3;
        }
        at += repair ? 2 : 1;  // past the character's second byte (and the doubled one)
    }
    out.append(text, copied);
    return out;
}

}  // namespace tolvar::json
