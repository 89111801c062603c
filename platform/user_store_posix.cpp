// The POSIX user store: the uncommon-character list in a file under the
// user's configuration directory, in place of the registry.
#include "platform/user_store.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/files_posix.h"
#include "platform/gbk_backslash_characters.h"
#include "platform/text_conversion_posix.h"
#include "trace/trace.h"

namespace tolvar::platform {

namespace {

// The list file's refusal is traced where the list is read and cleaned.
using trace::Trace;

constexpr char kUncommonCharacterFile[] = "/Quillory/Jsoncpp/uncommon_character";

}  // namespace

std::string UncommonCharacterListLocation() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return config + std::string(kUncommonCharacterFile);
    if (const char* home = std::getenv("HOME")) return home + std::string("/.config") + kUncommonCharacterFile;
    return {};
}

std::string ReadUncommonCharacterListText() {
    const std::string location = UncommonCharacterListLocation();
    if (location.empty()) return {};
    FileText file = ReadWholeFile(location);
    if (!file.refusal.empty()) {
        Trace(location + ": " + file.refusal + ": not read, no list");
        return {};
    }
    std::string text = std::move(file.text);
    // The file stands for a string value: it ends at a NUL, and what an
    // editor adds (a byte-order mark, a line end after the last entry) is not
    // part of it.
    static constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom) text.erase(0, kUtf8Bom.size());
    text.resize(std::min(text.find('\0'), text.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return {};

    // A list of backslash characters only, the usual one, converts through a
    // table. Most other lists are plain GBK and take one conversion; one
    // holding a character that only the Windows code page has (a user-made
    // one) goes through wide text.
    if (std::optional<std::string> listed = BackslashCharactersToGbk(text)) return *listed;
    Converter toAnsi(kAnsiCodePage, "UTF-8");
    std::string ansi;
    if (toAnsi.ok() && toAnsi.Append(text, ansi, 1, {})) return ansi;
    Converter toWide(kWideEncoding, "UTF-8");
    std::string bytes;
    if (!toWide.ok() || !toWide.Append(text, bytes, 1, {})) return {};
    return AnsiFromWide(WideFromBytes(bytes), {}).value_or(std::string());
}

}  // namespace tolvar::platform
