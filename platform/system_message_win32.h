// The system's words for a Win32 error code, shared by the two Win32 files of
// the platform seam (the library's and the tools'). Windows only.
#pragma once

#include <windows.h>

#include <string>

namespace tolvar::platform {

// FormatMessage's text without its trailing line end and full stop, then the
// code itself: "The specified module could not be found (error 126)".
inline std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length ? std::string(text, length) : std::string();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message + " (error " + std::to_string(error) + ")";
}

}  // namespace tolvar::platform
