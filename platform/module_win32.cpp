// The Win32 module: the loader's DllMain for the module path (UTF-16), the
// process's turn and the call lock opened and the module pinned at attach.
#include "platform/module.h"
#include "platform/system_calls.h"
#include "platform/module_win32.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>

#include "platform/calls_win32.h"
#include "platform/system_message_win32.h"
#include "platform/text_conversion.h"

namespace tolvar::platform {

const char kDirectorySeparator = '\\';
const char kSharedLibrarySuffix[] = ".dll";

// Plain data, so that nothing runs at detach; written only at process
// attach, under the loader lock, and only read afterwards.
wchar_t g_moduleDirectory[kWidePathBufferSize];
// Written by LoadedModuleDirectory, in a tool only.
wchar_t g_inspectedDirectory[kWidePathBufferSize];

namespace {

// Why g_moduleDirectory is empty: GetModuleFileNameW's error.
DWORD g_moduleDirectoryError = ERROR_SUCCESS;
// The folder when one of its names ends in "." or a blank (then
// g_moduleDirectory is empty), for the words of ModuleDirectoryFailure().
wchar_t g_refusedModuleDirectory[kWidePathBufferSize];

}  // namespace

DWORD ModuleDirectoryOf(HMODULE module, wchar_t* directory) {
    const DWORD length = sys::GetModuleFileNameW(module, directory, kWidePathBufferSize);
    DWORD error = length == 0 ? GetLastError() : ERROR_SUCCESS;
    if (length >= kWidePathBufferSize) error = ERROR_INSUFFICIENT_BUFFER;
    wchar_t* last = error == ERROR_SUCCESS ? std::wcsrchr(directory, L'\\') : nullptr;
    if (!last) {
        directory[0] = L'\0';
        return error == ERROR_SUCCESS ? ERROR_BAD_PATHNAME : error;
    }
    last[1] = L'\0';
    return ERROR_SUCCESS;
}

bool HasNameTheSystemCuts(const wchar_t* directory) {
    for (const wchar_t* name = directory; *name;) {
        const wchar_t* end = name;
        while (*end && *end != L'\\') ++end;
        const std::wstring_view part(name, static_cast<std::size_t>(end - name));
        if (!part.empty() && part != L"." && part != L".." && (part.back() == L'.' || part.back() == L' '))
            return true;
        name = *end ? end + 1 : end;
    }
    return false;
}

std::string DirectoryFailure(DWORD error, const wchar_t* refused) {
    if (refused[0])
        return "the library's folder " + WideToAnsi(refused) +
               " has a name that ends in \".\" or a blank, which Windows drops from the paths it is given:"
               " its hsmconfig.ini and drivers would be taken from another folder";
    if (error == ERROR_SUCCESS) return {};
    return "the library's own path could not be had whole: GetModuleFileNameW: " + SystemMessage(error);
}

std::wstring WidePathFrom(const std::string& path, const std::wstring_view* folders, std::size_t count) {
    std::wstring whole;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string directory = WideToAnsi(folders[i]);
        if (directory.size() > longest && path.compare(0, directory.size(), directory) == 0) {
            whole = folders[i];
            longest = directory.size();
        }
    }
    return whole + AnsiToWide(path.substr(longest));
}

std::wstring WidePath(const std::string& path) {
    const std::wstring_view folders[] = {g_moduleDirectory, g_inspectedDirectory};
    return WidePathFrom(path, folders, std::size(folders));
}

namespace {

void RecordModulePath(HMODULE module) {
    g_moduleDirectoryError = ModuleDirectoryOf(module, g_moduleDirectory);
    if (g_moduleDirectoryError == ERROR_SUCCESS && HasNameTheSystemCuts(g_moduleDirectory)) {
        lstrcpyW(g_refusedModuleDirectory, g_moduleDirectory);
        g_moduleDirectory[0] = L'\0';
    }
}

// Freeing the library gives back nothing the statically linked run time took
// at load (a TLS slot and handles each time): a host that loads and frees it
// for every read would run out of TLS slots after about a thousand. Pinned,
// it stays mapped until the process ends and later loads reuse it.
void PinModule() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&RecordModulePath), &self);
}

}  // namespace

std::string ModuleDirectory() { return WideToAnsi(g_moduleDirectory); }

std::string ModuleDirectoryFailure() { return DirectoryFailure(g_moduleDirectoryError, g_refusedModuleDirectory); }

}  // namespace tolvar::platform

// The loader's entry point: the module path is recorded, the process's turn
// and the call lock opened and the module pinned at attach; the DLL search is the call lock's,
// so attach and detach leave the host's alone.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        tolvar::platform::RecordModulePath(module);
        tolvar::platform::OpenProcessTurn();
        tolvar::platform::OpenCallLock();
        tolvar::platform::PinModule();
    }
    return TRUE;
}
