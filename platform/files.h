// The settings files: hsmconfig.ini's values, read as the Windows profile
// reader gives them, and the bound on what is read at all (files_posix.cpp,
// files_win32.cpp).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/resource_shortage.h"

namespace tolvar::platform {

// Values of an initialisation file, in the order asked, each as the Windows
// profile reader gives it: "" for a missing section or key, at most
// kIniValueMaxLength bytes. Nothing when no file or directory of that name
// exists, or what is there is refused (kMaxSettingsFileBytes); a directory,
// or a file that cannot be read, gives "" for every value. One look at the file serves the existence test and all the values.
// A file that exists but cannot be opened or read for lack of resources
// (POSIX: EMFILE, ENFILE, ENOMEM) throws ResourceShortage.
// On Windows a path that starts with ModuleDirectory() is opened from the
// folder's UTF-16 form. When what is there is refused, `refusal` (if given)
// says why in words ("larger than 65536 bytes", "not a regular file").
inline constexpr std::size_t kIniValueMaxLength = 253;
// The largest hsmconfig.ini or uncommon-character list file read (either is a
// few hundred bytes): a larger one, or a file that is no regular file (a
// FIFO, a device), is not read at all, the configuration reading as missing,
// the list as none; why is told to the caller, whose trace says so.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;
struct IniKey {
    const char* section;
    const char* key;
};
std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys,
                                                      std::string* refusal = nullptr);

}  // namespace tolvar::platform
