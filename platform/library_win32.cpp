// The Win32 reader-driver libraries: LoadLibraryExW by full path, the
// library's folder the DLL directory for the span of the load.
#include "platform/library.h"
#include "platform/system_calls.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/calls_win32.h"
#include "platform/module.h"
#include "platform/module_win32.h"
#include "platform/resource_shortage.h"
#include "platform/system_message_win32.h"
#include "platform/text_conversion.h"

namespace tolvar::platform {

namespace {

// The folder of a loaded module, whole ("" when it cannot be had).
std::wstring WideModuleDirectory(HMODULE module) {
    std::wstring directory(kWidePathBufferSize, L'\0');
    if (ModuleDirectoryOf(module, directory.data()) != ERROR_SUCCESS) return {};
    directory.resize(std::wcslen(directory.c_str()));
    return directory;
}

}  // namespace

// By the rule RecordModulePath applies at the copy's attach.
std::string LoadedModuleDirectoryFailure(LibraryHandle library) {
    std::wstring directory(kWidePathBufferSize, L'\0');
    const DWORD error = ModuleDirectoryOf(static_cast<HMODULE>(library), directory.data());
    const bool refused = error == ERROR_SUCCESS && HasNameTheSystemCuts(directory.c_str());
    return DirectoryFailure(error, refused ? directory.c_str() : L"");
}

LibraryLoad LoadSharedLibrary(const char* fileName) {
    return LoadSharedLibraryFrom(ModuleDirectory(), fileName);
}

LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName) {
    LibraryLoad load;
    const std::wstring wideDirectory = WidePath(directory);
    const std::string path = directory + fileName;
    if (wideDirectory.empty()) {  // an unknown folder is no folder to take it from
        load.systemReason = "the library's own folder is not known";
        load.reason = std::string("LoadLibraryExW(") + fileName + "): not tried: " + load.systemReason;
        return load;
    }
    const std::wstring widePath = wideDirectory + AnsiToWide(fileName);
    {
        // By its full path, never searched for: a bare name would find a DLL
        // of the name already loaded, beside the host's program, in the
        // system's folders or on PATH first. The DLLs the driver imports are
        // looked for beside it first; `directory` is the DLL directory meanwhile
        // (a tool's look from outside a call) for what its DllMain loads.
        DllDirectoryFor search(wideDirectory);
        load.handle = sys::LoadLibraryExW(widePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        load.systemError = load.handle ? ERROR_SUCCESS : GetLastError();
    }
    if (load.handle) {
        load.location = LibraryLocation::BesideModule;
        return load;
    }
    load.systemReason = SystemMessage(load.systemError);
    load.reason = "LoadLibraryExW(" + path + "): " + load.systemReason;
    // The loader ran out of memory: the driver may be sound.
    if (load.systemError == ERROR_NOT_ENOUGH_MEMORY || load.systemError == ERROR_OUTOFMEMORY)
        throw ResourceShortage("LoadLibraryExW", path, load.systemReason.c_str());
    if (GetFileAttributesW(widePath.c_str()) != INVALID_FILE_ATTRIBUTES) load.location = LibraryLocation::BesideModule;
    return load;
}

std::string LoadedModuleDirectory(LibraryHandle library) {
    const std::wstring directory = WideModuleDirectory(static_cast<HMODULE>(library));
    if (directory.size() < kWidePathBufferSize) lstrcpyW(g_inspectedDirectory, directory.c_str());
    return WideToAnsi(directory);
}

void* FindSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

}  // namespace tolvar::platform
