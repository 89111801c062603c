// The uncommon-character list: GBK characters whose second byte is 0x5C (a
// backslash), which byte-wise escaping doubles. The finished text gets their
// two plain bytes back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::json {

using UncommonCharacterList = std::vector<std::string>;

// The pieces of the list text between its "|", empty ones included.
std::vector<std::string_view> ListTextPieces(std::string_view listText);

// Splits the list text at every "|"; empty pieces give no entry.
UncommonCharacterList SplitUncommonCharacterList(std::string_view listText);

// True for an entry the pass can use: one two-byte GBK character whose second
// byte is 0x5C.
bool IsRepairableEntry(std::string_view entry);

// How many of GBK's characters whose second byte is 0x5C the list holds (each
// counted once): none suits hosts that parse the document's bytes, all of
// them hosts that decode it as GBK before they parse it.
std::size_t CountBackslashCharacters(const UncommonCharacterList& list);

// The list as the user's store holds it now (empty when there is none).
UncommonCharacterList ReadUncommonCharacterList();

// Turns the escaped form (lead byte, 0x5C, 0x5C) of every listed character
// back into its two bytes, where it starts on a character boundary. Entries
// that are not one two-byte character ending in 0x5C change nothing.
std::string ApplyUncommonCharacterPass(std::string_view text, const UncommonCharacterList& list);
// The same pass on text itself: the pass only ever drops bytes, so the
// writer's one text serves as its output too.
void ApplyUncommonCharacterPassInPlace(std::string& text, const UncommonCharacterList& list);

}  // namespace tolvar::json
