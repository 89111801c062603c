// A small Windows host for the tests: it loads the library by path, as a host
// application does, and reports what only a Windows host can see.
//
//   win_host stack LIBRARY
//       Calls both exports through a stack check and prints
//       "Tolvar_ReadCard: <code> stack <bytes left on the stack>" and
//       "TestConnect: <code> stack <bytes>". A __stdcall export leaves 0.
//   win_host search LIBRARY DRIVER
//       Loads DRIVER by bare name while the library is loaded and after it was
//       freed, and prints "loaded: yes|no" and "freed: yes|no".
//   win_host unload-thread LIBRARY
//       On a worker thread loads LIBRARY, calls TestConnect, frees LIBRARY and
//       ends; prints "TestConnect: <code>", "unloaded: yes|no" (the module is
//       gone once freed) and "thread ended: yes|no" (within a generous bound).
//
// Exit status 0 when the run could be made, 2 when the library did not load.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tolvar_reader.h"

namespace {

constexpr std::size_t kBufferSize = TOLVAR_READER_MIN_BUFFER_SIZE;
// A worker that only loads, calls and frees ends at once; this is only the
// bound past which it counts as stuck.
constexpr DWORD kThreadEndTimeoutMs = 20000;
constexpr UINT kStuckExitCode = 3;

struct CheckedCall {
    int result;
    int stackLeft;  // bytes the call left on the stack: 0 when the callee popped its arguments
};

// One pointer-sized argument pushed by hand, so that the callee alone decides
// how much of the stack it pops; the stack pointer is put back afterwards.
CheckedCall CallWithOneArgument(FARPROC function, void* argument) {
    int result;
    unsigned before;
    unsigned after;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %[argument]\n\t"
        "call *%[function]\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=&S"(before), "=&D"(after)
        : [argument] "r"(argument), [function] "r"(function)
        : "ecx", "edx", "memory", "cc");
    return {result, static_cast<int>(before - after)};
}

CheckedCall CallWithoutArguments(FARPROC function) {
    int result;
    unsigned before;
    unsigned after;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "call *%[function]\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=&S"(before), "=&D"(after)
        : [function] "r"(function)
        : "ecx", "edx", "memory", "cc");
    return {result, static_cast<int>(before - after)};
}

int Stack(const char* libraryPath) {
    HMODULE library = LoadLibraryA(libraryPath);
    if (!library) return 2;
    FARPROC readCard = GetProcAddress(library, "Tolvar_ReadCard");
    FARPROC testConnect = GetProcAddress(library, "TestConnect");
    if (!readCard || !testConnect) return 2;
    std::vector<char> buffer(kBufferSize, '\0');
    CheckedCall read = CallWithOneArgument(readCard, buffer.data());
    CheckedCall test = CallWithoutArguments(testConnect);
    std::printf("Tolvar_ReadCard: %d stack %d\n", read.result, read.stackLeft);
    std::printf("TestConnect: %d stack %d\n", test.result, test.stackLeft);
    FreeLibrary(library);
    return 0;
}

bool LoadsByBareName(const char* driver) {
    HMODULE module = LoadLibraryA(driver);
    if (module) FreeLibrary(module);
    return module != nullptr;
}

int Search(const char* libraryPath, const char* driver) {
    HMODULE library = LoadLibraryA(libraryPath);
    if (!library) return 2;
    bool whileLoaded = LoadsByBareName(driver);
    FreeLibrary(library);
    bool afterFree = LoadsByBareName(driver);
    std::printf("loaded: %s\nfreed: %s\n", whileLoaded ? "yes" : "no", afterFree ? "yes" : "no");
    return 0;
}

struct UnloadRun {
    const char* libraryPath;
    int code = 0;
    bool unloaded = false;
};

DWORD WINAPI LoadCallFree(void* parameter) {
    UnloadRun& run = *static_cast<UnloadRun*>(parameter);
    HMODULE library = LoadLibraryA(run.libraryPath);
    if (!library) return 0;
    using TestConnectFn = int(TOLVAR_CALL*)(void);
    if (auto testConnect = reinterpret_cast<TestConnectFn>(GetProcAddress(library, "TestConnect")))
        run.code = testConnect();
    FreeLibrary(library);
    run.unloaded = GetModuleHandleA(run.libraryPath) == nullptr;
    return 0;
}

int UnloadOnThread(const char* libraryPath) {
    UnloadRun run{libraryPath};
    HANDLE thread = CreateThread(nullptr, 0, LoadCallFree, &run, 0, nullptr);
    if (!thread) return 2;
    bool ended = WaitForSingleObject(thread, kThreadEndTimeoutMs) == WAIT_OBJECT_0;
    std::printf("TestConnect: %d\nunloaded: %s\nthread ended: %s\n", run.code,
                run.unloaded ? "yes" : "no", ended ? "yes" : "no");
    std::fflush(stdout);
    // A thread stuck in the library's detach holds the loader lock: an
    // orderly exit would wait for it too.
    if (!ended) TerminateProcess(GetCurrentProcess(), kStuckExitCode);
    CloseHandle(thread);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // No error dialogs from the loader: a missing library is an answer here.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    if (argc == 3 && std::strcmp(argv[1], "stack") == 0) return Stack(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "search") == 0) return Search(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "unload-thread") == 0) return UnloadOnThread(argv[2]);
    std::fputs("usage: win_host stack LIBRARY | win_host search LIBRARY DRIVER |"
               " win_host unload-thread LIBRARY\n", stderr);
    return 2;
}
