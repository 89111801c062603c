// The Win32 settings files: the profile reader for hsmconfig.ini, after a
// look at the file's size.
#include "platform/files.h"
#include "platform/system_calls.h"

#include <windows.h>
#include <io.h>

#include <utility>

#include "platform/module_win32.h"
#include "platform/text_conversion.h"
#include "text/gbk.h"

namespace tolvar::platform {

namespace {

// The profile reader fills a zero-filled buffer of 255 characters and is told
// 254, so a value keeps at most kIniValueMaxLength characters and ends in a
// NUL; in the ANSI code page it is then cut to as many bytes.
constexpr DWORD kIniBufferSize = 255;
constexpr DWORD kIniReadSize = 254;
static_assert(kIniReadSize - 1 == kIniValueMaxLength);
// _waccess mode 0: existence only.
constexpr int kExistenceOnly = 0;

// The size of the file at a path, a link followed; nothing for a directory
// or a file that cannot be opened to ask.
std::optional<ULONGLONG> FileSize(const std::wstring& path) {
    HANDLE file = sys::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size{};
    const bool told = sys::GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (!told) return std::nullopt;
    return static_cast<ULONGLONG>(size.QuadPart);
}

}  // namespace

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys,
                                                      std::string* refusal) {
    const std::wstring widePath = WidePath(path);
    // The profile reader reads a file of any size: one past the cap reads as
    // missing, as it does on POSIX. Its size is told through a handle on the
    // file the profile reader will read (a symbolic link's own attributes give
    // the link's size, not its target's) when one can be had; a file that
    // cannot be opened so is still tested for existence.
    const std::optional<ULONGLONG> size = FileSize(widePath);
    if (size && *size > kMaxSettingsFileBytes) {
        if (refusal) *refusal = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
        return std::nullopt;
    }
    if (!size && _waccess(widePath.c_str(), kExistenceOnly) != 0) return std::nullopt;
    std::vector<std::string> values;
    for (const IniKey& k : keys) {
        wchar_t value[kIniBufferSize] = {};
        GetPrivateProfileStringW(AnsiToWide(k.section).c_str(), AnsiToWide(k.key).c_str(), L"", value,
                                 kIniReadSize, widePath.c_str());
        // The ANSI reader's cut: at most kIniValueMaxLength bytes, whole characters.
        std::string ansi = WideToAnsi(value);
        ansi.resize(text::CutAtCharacter(ansi, kIniValueMaxLength));
        values.push_back(std::move(ansi));
    }
    return values;
}

}  // namespace tolvar::platform
