// Reader-driver libraries: loaded from the module's folder only, their
// symbols found, and a loaded copy of this library's folder told from outside
// (library_posix.cpp, library_win32.cpp).
#pragma once

#include <string>

#include "platform/resource_shortage.h"

namespace tolvar::platform {

// Reader-driver libraries, loaded by their full path in the module's own
// directory and nowhere else: a library of the name in any other folder (the
// host's, the system's, one on LD_LIBRARY_PATH or PATH) is never loaded. On
// Windows the DLLs a driver imports are looked for beside it first, and the
// module's directory is in the DLL search order while the call lock is held
// (LockCalls), for what a driver loads by bare name while it runs.
using LibraryHandle = void*;

// Whether the file was there to load.
enum class LibraryLocation { BesideModule, NotFound };

// One load, told in full: the handle (null when it did not load), whether
// the file was there, and the system's reason. The reason belongs to the
// call's own state, so nothing of it outlives the call in thread or static
// storage.
struct LibraryLoad {
    LibraryHandle handle = nullptr;
    LibraryLocation location = LibraryLocation::NotFound;
    unsigned long systemError = 0;  // Windows: the GetLastError() code; 0 elsewhere
    std::string systemReason;       // the system's words for the failure
    std::string reason;             // the call tried, its path and the system's words
};
// A load that fails for want of resources (POSIX: the loader out of
// descriptors, EMFILE or ENFILE, or memory, ENOMEM; Windows:
// ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY) throws ResourceShortage.
LibraryLoad LoadSharedLibrary(const char* fileName);
void* FindSymbol(LibraryHandle library, const char* name);
void FreeSharedLibrary(LibraryHandle library);

// LoadSharedLibrary with `directory` (with its trailing separator) in place
// of the module's own; an empty one (a folder that is not known) loads
// nothing. On Windows the process's DLL directory is `directory` for the
// span of the load and then what it was before. Inside a call that is the
// library's folder, under the process's turn; outside one (the tool's
// diagnosis, before it calls the library) the turn is not taken, so no other
// thread may be inside a call of any copy meanwhile: the two would put back
// each other's folder for good.
LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName);

// The folder a loaded copy of this library records as its ModuleDirectory(),
// by the same rule, from the outside (a tool that loaded it by path). On
// Windows the paths in it that the tool then opens (ReadIniValues,
// LoadSharedLibraryFrom) are opened from the folder's UTF-16 form, as the
// copy's own are.
std::string LoadedModuleDirectory(LibraryHandle library);
// Why that copy's ModuleDirectory() is empty, in its own ModuleDirectoryFailure()
// words ("" when it is not): the copy then reads nothing beside it, and a
// tool must not either.
std::string LoadedModuleDirectoryFailure(LibraryHandle library);

}  // namespace tolvar::platform
