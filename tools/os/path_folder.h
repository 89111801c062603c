// A path's folder, as the tool names the files beside a path it was given or
// found: everything up to its last separator, that separator kept.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tolvar::tools::os {

// "" when the path has no separator (a bare name: no folder of its own).
inline std::string FolderOf(std::string_view path) {
    return std::string(path.substr(0, path.rfind(platform::kDirectorySeparator) + 1));  // npos + 1 == 0
}

// The same for a whole UTF-16 path (Windows).
inline std::wstring FolderOf(std::wstring_view path) {
    return std::wstring(path.substr(0, path.rfind(static_cast<wchar_t>(platform::kDirectorySeparator)) + 1));
}

}  // namespace tolvar::tools::os
