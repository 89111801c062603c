// What both ends of the bridge do alike on Windows: find a file beside a
// module, and move whole messages over a pipe. Header-only: the two ends
// are built for different machines (the DLL x64, the companion i686).
#pragma once

#include <windows.h>

#include <string>

namespace tolvar::bridge {

// The path of `fileName` in the folder of `module` (null: the program's own
// file), taken whole in UTF-16; false when the system cannot say.
inline bool PathBesideModule(HMODULE module, const wchar_t* fileName, std::wstring& path) {
    path.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return false;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return false;
    path.resize(slash + 1);
    path += fileName;
    return true;
}

inline bool WriteAll(HANDLE pipe, const void* data, DWORD bytes) {
    const char* from = static_cast<const char*>(data);
    while (bytes) {
        DWORD written = 0;
        if (!WriteFile(pipe, from, bytes, &written, nullptr) || written == 0) return false;
        from += written;
        bytes -= written;
    }
    return true;
}

inline bool ReadAll(HANDLE pipe, void* data, DWORD bytes) {
    char* to = static_cast<char*>(data);
    while (bytes) {
        DWORD read = 0;
        if (!ReadFile(pipe, to, bytes, &read, nullptr) || read == 0) return false;
        to += read;
        bytes -= read;
    }
    return true;
}

}  // namespace tolvar::bridge
