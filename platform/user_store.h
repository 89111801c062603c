// What the current user's store of a setting needs of the OS: a file under
// the user's configuration folder on POSIX, a registry value on Windows
// (user_store_posix.cpp, user_store_win32.cpp). Which setting and where it
// lives is the caller's to say (the uncommon-character list:
// json/uncommon_character_store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::platform {

// A per-user setting's place: a file on POSIX, a REG_SZ value under
// HKEY_CURRENT_USER on Windows.
struct UserSettingPlace {
#if defined(_WIN32)
    const wchar_t* key = nullptr;
    const wchar_t* value = nullptr;
#else
    std::string file;  // "" when there is nowhere to look
#endif
};

#if defined(_WIN32)
// The value up to its first NUL (or the end of its data); "" for a missing
// key or value, or a value of another type.
std::wstring ReadCurrentUserString(const UserSettingPlace& place);
// Wide text in the ANSI code page; nothing when a character does not convert
// as it is (Windows would write "?" or a look-alike).
std::optional<std::string> WideToAnsiExactly(std::wstring_view wide);
#else
// A regular file of at most kMaxSettingsFileBytes: its bytes ("" for a
// missing file, a directory, or one that cannot be read), or why what is
// there is not read at all (no regular file, or a larger one).
struct BoundedFile {
    std::string text;
    std::string refusal;  // "" when the file was read
};
BoundedFile ReadBoundedFile(const std::string& path);
// UTF-8 text in the ANSI code page; nothing when it holds a character GBK
// cannot hold, or bytes that are no UTF-8.
std::optional<std::string> Utf8ToAnsiExactly(std::string_view utf8);
#endif

}  // namespace tolvar::platform
