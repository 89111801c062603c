// The system calls of the OS files that can fail in ways a test cannot make
// the system fail on purpose (no descriptor, no memory, a loader's refusal, a
// name service that will not answer): each is called through one table,
// `sys::open(...)` in place of `open(...)`, as SQLite's OS layer calls
// through its aSyscall[] (one load and an indirect call, nothing else).
// The shipped library holds no code that changes the table: the setter below
// is compiled only into tolvar_platform_system_call_setter, which only tests
// link, so that they can make one call fail and see what the library does.
#pragma once

#if defined(_WIN32)
// Winsock's headers go before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#define TOLVAR_SYSTEM_CALLS(X)                                                                             \
    X(CreateFileW) X(GetFileSizeEx) X(GetModuleFileNameW) X(LoadLibraryExW) X(VirtualAlloc) X(VirtualProtect) \
    X(CreateMutexW) X(RegOpenKeyExW) X(RegQueryValueExW) X(WSAStartup) X(getaddrinfo) X(CreateThread)      \
    X(GetModuleHandleExW) X(WSASocketW) X(connect) X(select) X(recv) X(send)
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define TOLVAR_SYSTEM_CALLS(X)                                                                           \
    X(open) X(fstat) X(read) X(dlopen) X(dlerror) X(mmap) X(mprotect) X(munmap) X(pthread_create) \
    X(getaddrinfo) X(socket) X(connect) X(poll) X(recv) X(send)
#endif

namespace tolvar::platform {

namespace sys {
// One slot per call, of the call's own type, holding the system's function
// unless a test replaced it.
#define TOLVAR_SYSTEM_CALL_SLOT(name) extern decltype(&::name) name;
TOLVAR_SYSTEM_CALLS(TOLVAR_SYSTEM_CALL_SLOT)
#undef TOLVAR_SYSTEM_CALL_SLOT
}  // namespace sys

// Any slot's function, as the setter takes and gives it.
using SystemCall = void (*)();

// Test builds only (tolvar_platform_system_call_setter). Puts `call` into the
// slot of that name, or the system's own function back when `call` is null;
// a null name puts every slot back. False for a name the table lacks.
bool SetSystemCall(const char* name, SystemCall call);
// The system's own function of that name, for a replacement that fails only
// some calls and passes the others on; null for a name the table lacks.
SystemCall SystemsOwnCall(const char* name);

}  // namespace tolvar::platform
