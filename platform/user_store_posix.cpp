// The POSIX user store: a bounded read of the file, and the strict
// conversion of its UTF-8 text to the code page.
#include "platform/user_store.h"

#include <utility>

#include "platform/files.h"
#include "platform/files_posix.h"
#include "platform/text_conversion_posix.h"

namespace tolvar::platform {

BoundedFile ReadBoundedFile(const std::string& path) {
    FileText file = ReadWholeFile(path);
    return {std::move(file.text), std::move(file.refusal)};
}

std::optional<std::string> Utf8ToAnsiExactly(std::string_view utf8) {
    // Most texts are plain GBK and take one conversion; one holding a
    // character that only the Windows code page has (a user-made one) goes
    // through wide text.
    Converter toAnsi(kAnsiCodePage, "UTF-8");
    std::string ansi;
    if (toAnsi.ok() && toAnsi.Append(utf8, ansi, 1, {})) return ansi;
    Converter toWide(kWideEncoding, "UTF-8");
    std::string bytes;
    if (!toWide.ok() || !toWide.Append(utf8, bytes, 1, {})) return std::nullopt;
    return AnsiFromWide(WideFromBytes(bytes), {});
}

}  // namespace tolvar::platform
