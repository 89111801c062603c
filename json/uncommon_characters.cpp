#include "json/uncommon_characters.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "json/uncommon_character_store.h"
#include "text/gbk.h"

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

// The first offset from `at` on that may hold a byte above 0x7F, passing
// eight plain ASCII bytes (one-byte characters all) at a time: the pass then
// looks at only the few GBK characters of a document byte by byte.
std::size_t SkipAscii(const char* text, std::size_t at, std::size_t size) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    for (std::uint64_t word; at + sizeof word <= size; at += sizeof word) {
        std::memcpy(&word, text + at, sizeof word);
        if (word & kHighBits) break;
    }
    return at;
}

// The one splitting rule, for the library's list and the diagnosis's pieces
// alike: the text between separators, empty pieces included.
template <typename Visit>
void VisitListTextPieces(std::string_view listText, Visit visit) {
    std::size_t start = 0;
    while (start <= listText.size()) {
        std::size_t end = listText.find(kSeparator, start);
        if (end == std::string_view::npos) end = listText.size();
        visit(listText.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::vector<std::string_view> ListTextPieces(std::string_view listText) {
    std::vector<std::string_view> pieces;
    VisitListTextPieces(listText, [&](std::string_view piece) { pieces.push_back(piece); });
    return pieces;
}

UncommonCharacterList SplitUncommonCharacterList(std::string_view listText) {
    UncommonCharacterList list;
    if (listText.empty()) return list;  // the common case: no list at all
    // Room for every entry at once: one more than there are separators.
    list.reserve(static_cast<std::size_t>(std::count(listText.begin(), listText.end(), kSeparator)) + 1);
    VisitListTextPieces(listText, [&](std::string_view piece) {
        if (!piece.empty()) list.emplace_back(piece);
    });
    return list;
}

bool IsRepairableEntry(std::string_view entry) {
    return entry.size() == 2 && text::IsGbkLeadByte(static_cast<unsigned char>(entry[0])) &&
           static_cast<unsigned char>(entry[1]) == kBackslash;
}

std::size_t CountBackslashCharacters(const UncommonCharacterList& list) {
    const std::array<bool, 256> listed = ListedLeadBytes(list);
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), true));
}

UncommonCharacterList ReadUncommonCharacterList() {
    return SplitUncommonCharacterList(ReadUncommonCharacterListText());
}

std::string ApplyUncommonCharacterPass(std::string_view text, const UncommonCharacterList& list) {
    std::string out(text);
    ApplyUncommonCharacterPassInPlace(out, list);
    return out;
}

void ApplyUncommonCharacterPassInPlace(std::string& text, const UncommonCharacterList& list) {
    if (std::none_of(list.begin(), list.end(), IsRepairableEntry)) return;
    const std::array<bool, 256> listed = ListedLeadBytes(list);
    // Moves the text down in runs between repairs: a byte-by-byte copy would
    // cost more than writing the whole document.
    char* const base = text.data();
    const std::size_t size = text.size();
    std::size_t kept = 0;    // bytes of the result so far, at the start of text
    std::size_t copied = 0;  // text before this offset is in the result
    for (std::size_t at = 0; at < size; ++at) {
        at = SkipAscii(base, at, size);
        if (at == size) break;
        auto lead = static_cast<unsigned char>(base[at]);
        if (!text::IsGbkLeadByte(lead) || at + 1 == size) continue;  // a one-byte character
        bool repair = listed[lead] && at + 2 < size &&
                      static_cast<unsigned char>(base[at + 1]) == kBackslash &&
                      static_cast<unsigned char>(base[at + 2]) == kBackslash;
        if (repair) {
            // Up to the character, the doubled byte left out.
            std::memmove(base + kept, base + copied, at + 2 - copied);
            kept += at + 2 - copied;
            copied = at + 3;
        }
        at += repair ? 2 : 1;  // past the character's second byte (and the doubled one)
    }
    std::memmove(base + kept, base + copied, size - copied);
    text.resize(kept + size - copied);
}

}  // namespace tolvar::json
