// The POSIX reader-driver libraries: dlopen by full path, with cancellation
// held off inside the loader and a child forked in the middle of a load kept
// out of it.
#include "platform/library.h"
#include "platform/library_posix.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/cancel_held_posix.h"
#include "platform/module.h"
#include "platform/module_posix.h"
#include "platform/system_calls.h"

namespace tolvar::platform {

namespace {

// Whether a thread is inside the system's loader for a driver (dlopen,
// dlclose); set under the call lock. A child forked in the middle
// of that thread's load or free inherits the loader's state half changed and
// its lock held, which no thread of the child lets go: any load there waits
// for ever or ends the child. The child then loads nothing.
std::atomic<bool> g_inLoader{false};
bool g_loaderLeftMidway = false;

class InLoader {
public:
    InLoader() { g_inLoader.store(true); }
    ~InLoader() { g_inLoader.store(false); }
    InLoader(const InLoader&) = delete;
    InLoader& operator=(const InLoader&) = delete;
};

}  // namespace

std::string LoadedModuleDirectoryFailure(LibraryHandle /*library*/) { return {}; }

LibraryLoad LoadSharedLibrary(const char* fileName) {
    return LoadSharedLibraryFrom(ModuleDirectory(), fileName);
}

namespace {

// The dynamic loader's words for a load it lacked the resources for: one of
// its own allocations that failed ("cannot allocate version reference
// table: Cannot allocate memory", or its fixed "out of memory" when even the
// message could not be allocated), or no descriptor left to open the file or
// one it needs ("cannot open shared object file: Too many open files"; it
// leaves errno alone then). The reason comes last, after the file's path,
// and a path may hold any words: only the end of the message tells.
bool LoaderLacksResources(const std::string& error) {
    for (int shortage : {ENOMEM, EMFILE, ENFILE}) {
        const std::string reason = std::string(": ") + std::strerror(shortage);
        if (error.size() >= reason.size() && error.compare(error.size() - reason.size(), reason.size(), reason) == 0)
            return true;
    }
    return error == "out of memory";
}

// dlerror's message, or the loader's want of resources as an exception: the
// driver may be sound, the process is short of memory or descriptors. Some
// of the loader's messages drop the reason ("cannot open shared object file"
// when it could not allocate the path), but errno still holds ENOMEM.
std::string LoaderError(const std::string& path) {
    const bool noMemory = errno == ENOMEM;
    const char* message = sys::dlerror();
    std::string error = message ? message : "";
    if (noMemory || LoaderLacksResources(error)) throw ResourceShortage("dlopen", path, error.c_str());
    return error;
}

}  // namespace

namespace {

LibraryLoad LoadFrom(const std::string& directory, const char* fileName);

}  // namespace

// A driver's initialisers run inside the loader, which no unwinding may
// cross (it holds the loader's lock): a cancel pending from an earlier
// driver, or one that comes now, acts after the load.
LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName) {
    CancelHeld held;
    return LoadFrom(directory, fileName);
}

namespace {

LibraryLoad LoadFrom(const std::string& directory, const char* fileName) {
    // By its path alone: a bare name would have the loader search
    // LD_LIBRARY_PATH (where an empty entry is the current folder) and the
    // system's folders, for a library of the name that anyone may have put
    // there. An unknown folder is no folder to take it from.
    LibraryLoad load;
    if (directory.empty()) {
        load.systemReason = "the library's own folder is not known";
        load.reason = std::string("dlopen(") + fileName + "): not tried: " + load.systemReason;
        return load;
    }
    const std::string path = directory + fileName;
    if (g_loaderLeftMidway) {
        load.location = access(path.c_str(), F_OK) == 0 ? LibraryLocation::BesideModule : LibraryLocation::NotFound;
        load.systemReason = "this process was forked while another thread loaded or freed a library";
        load.reason = "dlopen(" + path + "): not tried: " + load.systemReason;
        return load;
    }
    InLoader inLoader;
    errno = 0;
    load.handle = sys::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (load.handle) {
        load.location = LibraryLocation::BesideModule;
        return load;
    }
    load.systemReason = LoaderError(path);
    load.location = access(path.c_str(), F_OK) == 0 ? LibraryLocation::BesideModule : LibraryLocation::NotFound;
    load.reason = "dlopen(" + path + "): " + load.systemReason;
    return load;
}

}  // namespace

std::string LoadedModuleDirectory(LibraryHandle library) {
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
    char directory[PATH_MAX];
    AbsoluteDirectoryOf(map->l_name, directory, sizeof directory);
    return directory;
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

// Freed from a destructor: a driver that returned with the host's cancel
// pending (it held cancellation off while it talked to its device) would
// have it act in its own unload, and the unwinding would leave the
// destructor and end the process. The cancel acts at the next cancellation
// point instead, as it does after a load.
void FreeSharedLibrary(LibraryHandle library) {
    if (g_loaderLeftMidway) return;  // the handle stays loaded, as the fork left it
    CancelHeld held;
    InLoader inLoader;
    dlclose(library);
}


void ForgetLoaderOfAnotherThread() {
    if (g_inLoader.load()) g_loaderLeftMidway = true;
    g_inLoader.store(false);
}

}  // namespace tolvar::platform
