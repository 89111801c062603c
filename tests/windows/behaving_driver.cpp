// A reader driver for the Windows host tests, told by the host's environment
// how to behave in iReadCardBas (read afresh at every call, with the Win32
// call, since the C run time keeps its own copy of the environment):
//
//   TOLVAR_TEST_DRIVER_CRASH=1       raises an access violation, as a faulty
//                                    driver does
//   TOLVAR_TEST_DRIVER_THROW=1       lets a C++ exception out, as a driver
//                                    built with Microsoft's compiler throws
//                                    one: its object and the ThrowInfo that
//                                    names the object's destructor are the
//                                    driver's own
//   TOLVAR_TEST_DRIVER_HELPER=NAME   loads the DLL NAME by bare name first, as
//                                    a vendor driver loads its reader's own
//                                    DLL; answers -5 "helper not found" when
//                                    it does not load
//   TOLVAR_TEST_DRIVER_WAIT=MS       waits MS milliseconds ("forever": for
//                                    good), as a driver stuck on its device,
//                                    having set TOLVAR_TEST_DRIVER_WAITING=1
//   TOLVAR_TEST_DRIVER_EXIT_THREAD=1 ends the calling thread (ExitThread)
//   TOLVAR_TEST_DRIVER_OVERRUN=1     writes 4,096 bytes of "A" past its
//                                    1,024-byte buffer, further than the
//                                    library's slack behind it
//   TOLVAR_TEST_DRIVER_LOAD_DIRECTORY=DIR  (read once, when it is loaded)
//                                    sets the process's DLL directory to DIR
//                                    in its DllMain, as a vendor's driver
//                                    that points the search at its own files
//
// Otherwise it answers 0 with a basic record. Every call first sets
// TOLVAR_TEST_DRIVER_BUFFER to the address of the buffer it was given.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kRecord[] = "q|id|ss|card|name|atr|v|start|end|psam|term|";
constexpr char kHelperMissing[] = "helper not found";
constexpr int kHelperMissingCode = -5;
constexpr DWORD kValueSize = 260;
constexpr std::size_t kBufferSize = 1024;
constexpr std::size_t kOverrunBytes = 4096;

// The x86 ABI of Microsoft's C++ exceptions: the code, the magic number and
// the ThrowInfo whose second member is the thrown object's destructor,
// which the catching side's run time calls after its catch block.
constexpr DWORD kCxxExceptionCode = 0xE06D7363;
constexpr ULONG_PTR kCxxMagic = 0x19930520;
struct ThrowInfo {
    unsigned attributes;
    void* destructor;
    void* forwardCompatibility;
    void* catchableTypes;
};
struct Thrown {
    int alive;
};
Thrown g_thrown{1};
void __attribute__((thiscall)) DestroyThrown(Thrown* self) { self->alive = 0; }
const ThrowInfo g_throwInfo{0, reinterpret_cast<void*>(&DestroyThrown), nullptr, nullptr};

bool Told(const char* name, char* value) {
    return GetEnvironmentVariableA(name, value, kValueSize) > 0;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    char value[kValueSize] = {};
    if (reason == DLL_PROCESS_ATTACH && Told("TOLVAR_TEST_DRIVER_LOAD_DIRECTORY", value)) SetDllDirectoryA(value);
    return TRUE;
}

extern "C" int __stdcall iReadCardBas(int, char* out) {
    char value[kValueSize] = {};
    std::snprintf(value, sizeof value, "%p", static_cast<void*>(out));
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_BUFFER", value);
    if (Told("TOLVAR_TEST_DRIVER_CRASH", value)) {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    if (Told("TOLVAR_TEST_DRIVER_THROW", value)) {
        const ULONG_PTR thrown[] = {kCxxMagic, reinterpret_cast<ULONG_PTR>(&g_thrown),
                                    reinterpret_cast<ULONG_PTR>(&g_throwInfo)};
        RaiseException(kCxxExceptionCode, EXCEPTION_NONCONTINUABLE, 3, thrown);
    }
    if (Told("TOLVAR_TEST_DRIVER_WAIT", value)) {
        SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAITING", "1");
        Sleep(std::strcmp(value, "forever") == 0 ? INFINITE : static_cast<DWORD>(std::atoi(value)));
    }
    if (Told("TOLVAR_TEST_DRIVER_EXIT_THREAD", value)) ExitThread(0);
    if (Told("TOLVAR_TEST_DRIVER_OVERRUN", value)) std::memset(out + kBufferSize, 'A', kOverrunBytes);
    if (Told("TOLVAR_TEST_DRIVER_HELPER", value)) {
        HMODULE helper = LoadLibraryA(value);
        if (!helper) {
            std::strcpy(out, kHelperMissing);
            return kHelperMissingCode;
        }
        FreeLibrary(helper);
    }
    std::strcpy(out, kRecord);
    return 0;
}
