// Preloaded into tolvar-read: open(2) of a file named hsmconfig.ini fails
// with the errno given in TOLVAR_TEST_OPEN_ERRNO, as when the process has no
// descriptor left (EMFILE), the system none (ENFILE) or no memory (ENOMEM).
// With TOLVAR_TEST_DRIVER_LOAD_ERRNO set, dlopen of a reader driver fails in
// the dynamic loader's words for that errno: ENOMEM as when one of its own
// allocations fails, EMFILE or ENFILE as when it has no descriptor to open
// the file with. With TOLVAR_TEST_DRIVER_LOAD_MESSAGE set, it fails with that
// message ("@" standing for the path dlopen was given) and errno EACCES, so
// that only the message can tell why.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_export.h"

namespace {

constexpr char kFailingName[] = "hsmconfig.ini";

bool Fails(const char* path) {
    const char* error = std::getenv("TOLVAR_TEST_OPEN_ERRNO");
    const std::size_t length = std::strlen(path), nameLength = sizeof kFailingName - 1;
    if (!error || length < nameLength || std::strcmp(path + length - nameLength, kFailingName) != 0) return false;
    errno = std::atoi(error);
    return true;
}

template <typename Open>
int OpenOrFail(const char* name, const char* path, int flags, va_list arguments) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
    if (Fails(path)) return -1;
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
}

using OpenFn = int (*)(const char*, int, ...);

}  // namespace

TOLVAR_TEST_EXPORT int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = OpenOrFail<OpenFn>("open", path, flags, arguments);
    va_end(arguments);
    return fd;
}

TOLVAR_TEST_EXPORT int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const int fd = OpenOrFail<OpenFn>("open64", path, flags, arguments);
    va_end(arguments);
    return fd;
}

namespace {

// The loader's message of the failed dlopen, until dlerror hands it over.
thread_local bool g_driverLoadFailed = false;
thread_local char g_driverLoadError[1024];

bool DriverLoadFails(const char* path) {
    return path && std::strstr(path, "SSCardDriver_") &&
           (std::getenv("TOLVAR_TEST_DRIVER_LOAD_ERRNO") || std::getenv("TOLVAR_TEST_DRIVER_LOAD_MESSAGE"));
}

void FormatLoadError(const char* path) {
    const char* message = std::getenv("TOLVAR_TEST_DRIVER_LOAD_MESSAGE");
    if (!message) {
        const int error = std::atoi(std::getenv("TOLVAR_TEST_DRIVER_LOAD_ERRNO"));
        std::snprintf(g_driverLoadError, sizeof g_driverLoadError, "%s: %s: %s", path,
                      error == ENOMEM ? "cannot allocate version reference table" : "cannot open shared object file",
                      std::strerror(error));
        return;
    }
    std::string text = message;
    const std::size_t pathLength = std::strlen(path);
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + pathLength))
        text.replace(at, 1, path);
    std::snprintf(g_driverLoadError, sizeof g_driverLoadError, "%s", text.c_str());
    errno = EACCES;
}

}  // namespace

TOLVAR_TEST_EXPORT void* dlopen(const char* path, int flags) {
    if (DriverLoadFails(path)) {
        FormatLoadError(path);
        g_driverLoadFailed = true;
        return nullptr;
    }
    using DlopenFn = void* (*)(const char*, int);
    static const auto real = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    return real(path, flags);
}

TOLVAR_TEST_EXPORT char* dlerror() {
    if (g_driverLoadFailed) {
        g_driverLoadFailed = false;
        return g_driverLoadError;
    }
    using DlerrorFn = char* (*)();
    static const auto real = reinterpret_cast<DlerrorFn>(dlsym(RTLD_NEXT, "dlerror"));
    return real();
}
