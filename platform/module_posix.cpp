// The POSIX module: dladdr for the library's own path at its load-time
// constructor.
#include "platform/module.h"
#include "platform/module_posix.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tolvar::platform {

const char kDirectorySeparator = '/';
const char kSharedLibrarySuffix[] = ".so";

namespace {

// Plain bytes, so that nothing runs when the library is unloaded; filled
// before any export can be called and only read afterwards. "" when the
// directory is unknown or too long.
char g_moduleDirectory[PATH_MAX];

}  // namespace

void AbsoluteDirectoryOf(const char* path, char* out, std::size_t size) {
    const bool relative = path[0] != '/';
    while (relative && path[0] == '.' && path[1] == '/') {
        path += 2;
        while (path[0] == '/') ++path;  // ".//lib.so" is still relative
    }
    const char* slash = std::strrchr(path, '/');
    int directoryLength = slash ? static_cast<int>(slash - path + 1) : 0;
    auto fits = [size](int n) { return n >= 0 && static_cast<std::size_t>(n) < size; };
    char cwd[PATH_MAX];
    if (relative && getcwd(cwd, sizeof cwd) &&
        fits(std::snprintf(out, size, "%s/%.*s", cwd, directoryLength, path)))
        return;
    if (!fits(std::snprintf(out, size, "%.*s", directoryLength, path))) out[0] = '\0';
}

// The counterpart of process attach: runs once when the library is loaded,
// before any export can be called, and fixes the directory once so that a
// later change of the host's current directory does not move it.
__attribute__((constructor)) void RecordModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RecordModulePath), &info) == 0 || !info.dli_fname) return;
    AbsoluteDirectoryOf(info.dli_fname, g_moduleDirectory, sizeof g_moduleDirectory);
}

std::string ModuleDirectory() { return g_moduleDirectory; }

std::string ModuleDirectoryFailure() { return {}; }

}  // namespace tolvar::platform
