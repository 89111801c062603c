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
//
// Exit status 0 when the run could be made, 2 when the library did not load.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tolvar_reader.h"

namespace {

constexpr std::size_t kBufferSize = TOLVAR_READER_MIN_BUFFER_SIZE;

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

}  // namespace

int main(int argc, char** argv) {
    // No error dialogs from the loader: a missing library is an answer here.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    if (argc == 3 && std::strcmp(argv[1], "stack") == 0) return Stack(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "search") == 0) return Search(argv[2], argv[3]);
    std::fputs("usage: win_host stack LIBRARY | win_host search LIBRARY DRIVER\n", stderr);
    return 2;
}
