// The Win32 user store: a string value of the current user's registry, and
// the strict conversion of wide text to the code page.
#include "platform/user_store.h"
#include "platform/system_calls.h"

#include <windows.h>

#include <string>

namespace tolvar::platform {

namespace {

// Closes the key on every path out of the registry read.
class RegistryKey {
public:
    explicit RegistryKey(const wchar_t* path) {
        if (sys::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // A REG_SZ value up to its first NUL (or the end of its data); nothing for
    // a missing value or any other type.
    std::wstring StringValue(const wchar_t* name) const {
        DWORD type = 0;
        DWORD size = 0;
        if (!key_ || sys::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return {};
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        if (sys::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                             &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return {};
        data.resize(size / sizeof(wchar_t));
        return data.substr(0, data.find(L'\0'));
    }

private:
    HKEY key_ = nullptr;
};

}  // namespace

std::wstring ReadCurrentUserString(const UserSettingPlace& place) {
    return RegistryKey(place.key).StringValue(place.value);
}

std::optional<std::string> WideToAnsiExactly(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    const int wideLength = static_cast<int>(wide.size());
    // UTF-8 code pages take neither flag.
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultFlag = utf8 ? nullptr : &usedDefault;
    int length = WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength, nullptr, 0, nullptr,
                                     usedDefaultFlag);
    if (length <= 0 || usedDefault) return std::nullopt;
    std::string ansi(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength, ansi.data(), length, nullptr, nullptr);
    return ansi;
}

}  // namespace tolvar::platform
