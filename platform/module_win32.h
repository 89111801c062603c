// What the Win32 files of the OS layer share about module paths: the folder
// kept whole in UTF-16, and the paths opened from it. Windows only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvar::platform {

// Every Windows path fits UNICODE_STRING's 32,767 characters: a buffer of
// that size and its NUL never cuts the module path, nor the host's DLL
// directory. Plain zero-filled data: pages beyond a path's length are never
// touched.
inline constexpr DWORD kWidePathBufferSize = 32768;

// The module's folder, "" when it is not known (module_win32.cpp).
extern wchar_t g_moduleDirectory[kWidePathBufferSize];
// The folder of the copy a tool loaded (LoadedModuleDirectory), for the paths
// it then opens there; empty in the library itself.
extern wchar_t g_inspectedDirectory[kWidePathBufferSize];

// The folder of the module's file, with its trailing separator, whole or
// not at all: GetModuleFileNameW fills the buffer up when the path is longer.
DWORD ModuleDirectoryOf(HMODULE module, wchar_t* directory);
// Windows drops a trailing "." or blank from every name of a path it is given
// (only the \\?\ form keeps them): the files beside a library in such a folder
// would be taken from the folder of the shorter name, its sibling.
bool HasNameTheSystemCuts(const wchar_t* directory);
// Why a copy has no folder: its path's error, or the folder refused for its name.
std::string DirectoryFailure(DWORD error, const wchar_t* refused);
// A path in the ANSI code page in UTF-16: the longest of `folders` (whole
// UTF-16 paths) whose ANSI form it starts with, the rest converted, so that a
// character the code page lacks there ("?") is the folder's own. The library
// opens the files beside it so, the tools the paths they were given.
std::wstring WidePathFrom(const std::string& path, const std::wstring_view* folders, std::size_t count);
// A path in the ANSI code page opened from the UTF-16 form of the folder it
// starts with: the module's own, or the one a tool last found for a loaded
// copy (LoadedModuleDirectory).
std::wstring WidePath(const std::string& path);

}  // namespace tolvar::platform
