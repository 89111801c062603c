// A library of slot 1's driver name, planted where the system's search for a
// bare name looks (a folder on LD_LIBRARY_PATH or PATH, the current folder,
// the host program's folder), as anyone who may write there can: the reader
// library must never load it. Loaded, it says so in the file that
// TOLVAR_TEST_PLANTED_MARK names ("loaded", and "called" for each read), and
// it reads a card whose holder is "planted".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "test_export.h"

namespace {

void Mark(const char* what) {
#if defined(_WIN32)
    // The Win32 environment: the C run time's copy may not be set up in DllMain.
    char path[MAX_PATH] = {};
    if (GetEnvironmentVariableA("TOLVAR_TEST_PLANTED_MARK", path, MAX_PATH) == 0) return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, what, static_cast<DWORD>(std::strlen(what)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
#else
    const char* path = std::getenv("TOLVAR_TEST_PLANTED_MARK");
    if (!path) return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", what);
        std::fclose(file);
    }
#endif
}

}  // namespace

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) Mark("loaded");
    return TRUE;
}
// Exported undecorated by tests/windows/planted_driver.def.
#define TOLVAR_PLANTED_EXPORT extern "C"
#define TOLVAR_PLANTED_CALL __stdcall
#else
__attribute__((constructor)) void MarkLoaded() { Mark("loaded"); }
#define TOLVAR_PLANTED_EXPORT TOLVAR_TEST_EXPORT
#define TOLVAR_PLANTED_CALL
#endif

TOLVAR_PLANTED_EXPORT int TOLVAR_PLANTED_CALL iReadCardBas(int, char* out) {
    Mark("called");
    std::strcpy(out, "q|id|ss|card|planted|atr|v|start|end|psam|term|");
    return 0;
}
