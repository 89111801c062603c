#include "json/uncommon_character_store.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/text_conversion.h"
#include "text/byte_order_marks.h"
#include "text/gbk_backslash_characters.h"
#include "trace/trace.h"

namespace tolvar::json {

void DropTrailingLineEnds(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

std::string ListTextOfFile(std::string bytes) {
    if (std::string_view(bytes).substr(0, text::kUtf8Bom.size()) == text::kUtf8Bom)
        bytes.erase(0, text::kUtf8Bom.size());
    bytes.resize(std::min(bytes.find('\0'), bytes.size()));
    DropTrailingLineEnds(bytes);
    return bytes;
}

#if defined(_WIN32)

platform::UserSettingPlace UncommonCharacterListPlace() { return {kUncommonCharacterKey, kUncommonCharacterValue}; }

std::string UncommonCharacterListLocation() {
    return "HKEY_CURRENT_USER\\" + platform::WideToAnsi(kUncommonCharacterKey) + ", value " +
           platform::WideToAnsi(kUncommonCharacterValue);
}

std::string ReadUncommonCharacterListText() {
    std::wstring wide = platform::ReadCurrentUserString(UncommonCharacterListPlace());
    // A character the code page cannot hold would end up as "?", or as a
    // look-alike (its best fit), and damage the pass: such a list counts as
    // absent, as on Linux.
    std::string text = platform::WideToAnsiExactly(wide).value_or(std::string());
    DropTrailingLineEnds(text);
    return text;
}

#else

platform::UserSettingPlace UncommonCharacterListPlace() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return {config + std::string("/") + kUncommonCharacterFile};
    if (const char* home = std::getenv("HOME")) return {home + std::string("/.config/") + kUncommonCharacterFile};
    return {};
}

std::string UncommonCharacterListLocation() { return UncommonCharacterListPlace().file; }

std::string ReadUncommonCharacterListText() {
    const std::string location = UncommonCharacterListLocation();
    if (location.empty()) return {};
    platform::BoundedFile file = platform::ReadBoundedFile(location);
    if (!file.refusal.empty()) {
        trace::Trace(location + ": " + file.refusal + ": not read, no list");
        return {};
    }
    const std::string text = ListTextOfFile(std::move(file.text));
    if (text.empty()) return {};
    // A list of backslash characters only, the usual one, converts through a
    // table, without a converter opened for it.
    if (std::optional<std::string> listed = text::BackslashCharactersToGbk(text)) return *listed;
    return platform::Utf8ToAnsiExactly(text).value_or(std::string());
}

#endif

}  // namespace tolvar::json
