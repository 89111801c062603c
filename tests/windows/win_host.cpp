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
//   win_host dll-search HOST_DIRECTORY|- COPY_A COPY_B
//       With its own DLL directory (or none, "-"): loads copy A, reads, loads
//       copy B, reads from A, frees B, reads from A, frees A, and after each
//       step prints "<step>: <code> directory <its DLL directory or (none)>"
//       (the code "-" for a step that reads nothing).
//   win_host dll-search-at-once HOST_DIRECTORY|- COPY_A COPY_B
//       With its own DLL directory (or none, "-"): loads both copies, reads
//       from A on one thread and, once A's call is under way (the DLL
//       directory is no longer the host's), from B on another; prints
//       "read A: <code>", "read B: <code>" and "after both: directory <its DLL
//       directory or (none)>".
//   win_host survive-crash HOST_DIRECTORY|- LIBRARY VARIABLE [LATER]
//       With its own DLL directory (or none, "-"): reads from LIBRARY with
//       VARIABLE=1 set (TOLVAR_TEST_DRIVER_CRASH: an access violation;
//       TOLVAR_TEST_DRIVER_THROW: a C++ exception of Microsoft's compiler),
//       catching what the driver raises as a Delphi host does (its frame's
//       handler unwinds and resumes after the call) and, for a C++ exception,
//       destroying the thrown object afterwards as Microsoft's run time does
//       after a catch block; then reads again, from LATER (another copy of the
//       library, loaded beforehand) or LIBRARY, on the same thread and on
//       another; prints "caught: <exception code>", "same thread:
//       <code>|stuck", "other thread: <code>|stuck" and "after: - directory <its
//       DLL directory or (none)>", and then "driver's buffer: the
//       same|another|none": whether the later reads gave their driver the
//       buffer the crashed read gave it (TOLVAR_TEST_DRIVER_BUFFER).
//       TOLVAR_TEST_DRIVER_OVERRUN: the driver writes past its buffer and the
//       library's slack.
//       VARIABLE READ_ONLY_BUFFER or SHORT_BUFFER sets nothing: the read is
//       given a read-only buffer, or one of 16 bytes before a page that may
//       not be touched (as page heap places a block), and the library's own
//       copy of the document faults.
//   win_host end-thread HOST_DIRECTORY|- LIBRARY terminate|exit [LATER]
//       With its own DLL directory (or none, "-"): reads from LIBRARY on a
//       worker thread whose driver waits for good, which the host then
//       terminates (terminate), or whose driver calls ExitThread (exit); then
//       reads again as survive-crash does. Prints "ended: yes|no", what
//       survive-crash prints after "caught:".
//   win_host set-directory-during-read LIBRARY DIRECTORY
//       Reads from LIBRARY on a worker thread whose driver waits a second,
//       and meanwhile sets its own DLL directory DIRECTORY; prints "read:
//       <code>" and "after: -|stuck directory <its DLL directory>".
//   win_host contend LIBRARY THREADS SECONDS
//       THREADS threads call TestConnect over and over for SECONDS seconds;
//       prints "calls: fewest <count> most <count>".
//   win_host read-wide
//       Loads the library whose path is in TOLVAR_TEST_LIBRARY (read as UTF-16:
//       it may hold characters the ANSI code page lacks), reads and prints
//       "Tolvar_ReadCard: <code>".
//   win_host small-stack LIBRARY KIB
//       Reads from LIBRARY on a stack of KIB KiB in all, as a host's small
//       worker threads have; prints "Tolvar_ReadCard: <code>". A read that
//       overflows the stack ends the process.
//   win_host cycles LIBRARY COUNT same|new-thread
//       COUNT times loads LIBRARY, reads and frees it (each time on a new
//       thread with new-thread); prints "reads not 0: <count>", and the free
//       TLS slots and a fresh handle's value after cycle 10 and the last:
//       "free TLS slots: <at 10> <at COUNT>", "fresh handle: <at 10> <at COUNT>".
//   win_host squat LIBRARY HOST_DIRECTORY OTHER_DIRECTORY steer|hold
//       As another process of the session would: starts a host of its own
//       (win_host squatted HOST_DIRECTORY LIBRARY, suspended) and, before that
//       host loads LIBRARY, makes the names of the host's turn and record: a
//       turn left abandoned with a record that names OTHER_DIRECTORY as the
//       host's DLL directory (steer), or a turn it holds for good (hold).
//       The host sets HOST_DIRECTORY, loads LIBRARY, reads and prints "read:
//       <code> directory <its DLL directory>"; then this prints "host:
//       ended|stuck".
//
// Exit status 0 when the run could be made, 2 when the library did not load.
#include <windows.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolvar_reader.h"

namespace {

constexpr std::size_t kBufferSize = TOLVAR_READER_MIN_BUFFER_SIZE;
// A worker that only loads, calls and frees ends at once; this is only the
// bound past which it counts as stuck.
constexpr DWORD kThreadEndTimeoutMs = 20000;
constexpr UINT kStuckExitCode = 3;
// The code told for a read that could not be made.
constexpr int kNotCalled = -100000;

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


using ReadCardFn = int(TOLVAR_CALL*)(char*);

ReadCardFn ReadCardOf(HMODULE library) {
    return library ? reinterpret_cast<ReadCardFn>(reinterpret_cast<void*>(GetProcAddress(library, "Tolvar_ReadCard")))
                   : nullptr;
}

int ReadWith(HMODULE library) {
    std::vector<char> buffer(kBufferSize, '\0');
    ReadCardFn readCard = ReadCardOf(library);
    return readCard ? readCard(buffer.data()) : kNotCalled;
}

std::string DllDirectory() {
    std::vector<char> directory(MAX_PATH * 4, '\0');
    DWORD length = GetDllDirectoryA(static_cast<DWORD>(directory.size()), directory.data());
    return length ? std::string(directory.data(), length) : "(none)";
}

void Step(const char* step, const std::string& code) {
    std::printf("%s: %s directory %s\n", step, code.c_str(), DllDirectory().c_str());
    std::fflush(stdout);
}

int DllSearch(const char* hostDirectory, const char* copyA, const char* copyB) {
    if (std::strcmp(hostDirectory, "-") != 0) SetDllDirectoryA(hostDirectory);
    HMODULE a = LoadLibraryA(copyA);
    if (!a) return 2;
    Step("load A", "-");
    Step("read A", std::to_string(ReadWith(a)));
    HMODULE b = LoadLibraryA(copyB);
    if (!b) return 2;
    Step("load B", "-");
    Step("read A with B loaded", std::to_string(ReadWith(a)));
    FreeLibrary(b);
    Step("free B", "-");
    Step("read A after B freed", std::to_string(ReadWith(a)));
    FreeLibrary(a);
    Step("free A", "-");
    return 0;
}

struct CopyRead {
    HMODULE library;
    int code = kNotCalled;
};

DWORD WINAPI ReadCopy(void* parameter) {
    CopyRead& read = *static_cast<CopyRead*>(parameter);
    read.code = ReadWith(read.library);
    return 0;
}

int DllSearchAtOnce(const char* hostDirectory, const char* copyA, const char* copyB) {
    if (std::strcmp(hostDirectory, "-") != 0) SetDllDirectoryA(hostDirectory);
    const std::string host = DllDirectory();
    CopyRead a{LoadLibraryA(copyA)};
    CopyRead b{LoadLibraryA(copyB)};
    if (!a.library || !b.library) return 2;
    HANDLE first = CreateThread(nullptr, 0, ReadCopy, &a, 0, nullptr);
    if (!first) return 2;
    // A's call has begun when its folder is in the search (its driver then
    // waits, as the answers say).
    const DWORD since = GetTickCount();
    while (DllDirectory() == host && GetTickCount() - since < kThreadEndTimeoutMs) Sleep(1);
    HANDLE second = CreateThread(nullptr, 0, ReadCopy, &b, 0, nullptr);
    if (!second) return 2;
    const bool ended = WaitForSingleObject(first, kThreadEndTimeoutMs) == WAIT_OBJECT_0 &&
                       WaitForSingleObject(second, kThreadEndTimeoutMs) == WAIT_OBJECT_0;
    std::printf("read A: %d\nread B: %d\n", a.code, b.code);
    Step("after both", ended ? "-" : "stuck");
    if (!ended) TerminateProcess(GetCurrentProcess(), kStuckExitCode);
    return 0;
}

// An SEH frame of the host's, handled the way Delphi's try..except is: the
// first pass finds it, it unwinds every frame above it (RtlUnwind runs their
// handlers' unwind pass) and resumes after the call.
struct CatchFrame {
    CatchFrame* next;
    void* handler;
    void* resume[5];  // __builtin_setjmp's buffer
    DWORD code;
    ULONG_PTR parameters[3];  // a C++ exception's: magic number, object, ThrowInfo
};

// Microsoft's C++ exceptions on x86: the code, the magic number, and the
// ThrowInfo whose second member is the thrown object's destructor.
constexpr DWORD kCxxExceptionCode = 0xE06D7363;
constexpr ULONG_PTR kCxxMagic = 0x19930520;
struct ThrowInfo {
    unsigned attributes;
    void* destructor;
};

// What the C++ run time does once its catch block is done: the thrown object
// is destroyed by the destructor its thrower named, in the thrower's code.
void DestroyThrownObject(const CatchFrame& frame) {
    if (frame.code != kCxxExceptionCode || frame.parameters[0] != kCxxMagic) return;
    const auto* info = reinterpret_cast<const ThrowInfo*>(frame.parameters[2]);
    using Destructor = void(__attribute__((thiscall))*)(void*);
    if (info->destructor) reinterpret_cast<Destructor>(info->destructor)(reinterpret_cast<void*>(frame.parameters[1]));
}

EXCEPTION_DISPOSITION __cdecl CatchAll(EXCEPTION_RECORD* exception, void* establisher, CONTEXT*, void*) {
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    CatchFrame* frame = static_cast<CatchFrame*>(establisher);
    frame->code = exception->ExceptionCode;
    for (DWORD i = 0; i < exception->NumberParameters && i < 3; ++i)
        frame->parameters[i] = exception->ExceptionInformation[i];
    RtlUnwind(establisher, nullptr, exception, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

// The exception's code, 0 when the read returned (its code in `code`).
__attribute__((noinline)) DWORD ReadCatching(ReadCardFn readCard, char* buffer, int& code) {
    // On the stack, as the system requires; the jump comes back into this
    // very call, whose frame is still there.
    CatchFrame frame{};
    frame.handler = reinterpret_cast<void*>(&CatchAll);
    asm volatile("movl %%fs:0, %0" : "=r"(frame.next) : : "memory");
    if (__builtin_setjmp(frame.resume) == 0) {
        asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
        code = readCard(buffer);
    }
    asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
    asm volatile("" : : : "memory");  // the handler wrote the frame behind the compiler's back
    DestroyThrownObject(frame);
    return *static_cast<volatile DWORD*>(&frame.code);
}

// Ends the process, telling which step is stuck, unless `done` is set first.
struct Watchdog {
    const char* step;
    HANDLE done;
};

DWORD WINAPI WatchOver(void* parameter) {
    const Watchdog& watch = *static_cast<Watchdog*>(parameter);
    if (WaitForSingleObject(watch.done, kThreadEndTimeoutMs) == WAIT_OBJECT_0) return 0;
    std::printf("%s: stuck\n", watch.step);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), kStuckExitCode);
    return 0;
}

// After an event inside a call: reads from `later` on this thread and on
// another, each within a bound, and tells the host's DLL directory.
int ReadAgain(HMODULE later) {
    // A read left waiting for a turn the event kept would wait for ever.
    Watchdog watch{"same thread", CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE watchdog = watch.done ? CreateThread(nullptr, 0, WatchOver, &watch, 0, nullptr) : nullptr;
    if (!watchdog) return 2;
    const int sameCode = ReadWith(later);
    SetEvent(watch.done);
    WaitForSingleObject(watchdog, INFINITE);
    std::printf("same thread: %d\n", sameCode);
    std::fflush(stdout);
    CopyRead other{later};
    HANDLE thread = CreateThread(nullptr, 0, ReadCopy, &other, 0, nullptr);
    bool ended = thread && WaitForSingleObject(thread, kThreadEndTimeoutMs) == WAIT_OBJECT_0;
    if (ended)
        std::printf("other thread: %d\n", other.code);
    else
        std::printf("other thread: stuck\n");
    std::fflush(stdout);
    if (!ended) TerminateProcess(GetCurrentProcess(), kStuckExitCode);
    Step("after", "-");
    return 0;
}

// Memory for the document that faults when the library writes it: a
// read-only page, or the last bytes before a page that may not be touched.
char* FaultingBuffer(const char* kind) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const DWORD page = system.dwPageSize;
    char* memory = static_cast<char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!memory) return nullptr;
    DWORD old = 0;
    if (std::strcmp(kind, "READ_ONLY_BUFFER") == 0) {
        VirtualProtect(memory, 2 * page, PAGE_READONLY, &old);
        return memory;
    }
    VirtualProtect(memory + page, page, PAGE_NOACCESS, &old);
    constexpr DWORD kShortBuffer = 16;
    return memory + page - kShortBuffer;
}

// The buffer the driver was last given (TOLVAR_TEST_DRIVER_BUFFER), null
// when it has been given none.
void* LastDriverBuffer() {
    char address[32] = {};
    void* buffer = nullptr;
    if (GetEnvironmentVariableA("TOLVAR_TEST_DRIVER_BUFFER", address, sizeof address) == 0 ||
        std::sscanf(address, "%p", &buffer) != 1)
        return nullptr;
    return buffer;
}

// Whether the reads since the one that gave `before` gave their driver the
// same buffer: no memory was left behind by that one's ending.
void TellDriverBuffer(void* before) {
    void* last = LastDriverBuffer();
    std::printf("driver's buffer: %s\n", !before || !last ? "none" : last == before ? "the same" : "another");
    std::fflush(stdout);
}

int SurviveCrash(const char* hostDirectory, const char* libraryPath, const char* variable, const char* laterPath) {
    if (std::strcmp(hostDirectory, "-") != 0) SetDllDirectoryA(hostDirectory);
    HMODULE library = LoadLibraryA(libraryPath);
    ReadCardFn readCard = ReadCardOf(library);
    HMODULE later = laterPath ? LoadLibraryA(laterPath) : library;
    if (!readCard || !ReadCardOf(later)) return 2;
    std::vector<char> buffer(kBufferSize, '\0');
    const bool badBuffer = std::strstr(variable, "_BUFFER") != nullptr;
    char* out = badBuffer ? FaultingBuffer(variable) : buffer.data();
    if (!out) return 2;
    if (!badBuffer) SetEnvironmentVariableA(variable, "1");
    int code = kNotCalled;
    DWORD caught = ReadCatching(readCard, out, code);
    if (!badBuffer) SetEnvironmentVariableA(variable, nullptr);
    std::printf("caught: %08lx\n", static_cast<unsigned long>(caught));
    std::fflush(stdout);
    void* crashedBuffer = LastDriverBuffer();
    const int status = ReadAgain(later);
    TellDriverBuffer(crashedBuffer);
    return status;
}

struct EndingRead {
    HMODULE library;
    bool terminate;
};

DWORD WINAPI ReadUntilEnded(void* parameter) {
    ReadWith(static_cast<EndingRead*>(parameter)->library);
    return 0;
}

// A thread that ends inside a call: terminated by the host's watchdog while
// its driver waits for good, or ended by the driver itself (ExitThread).
int EndThread(const char* hostDirectory, const char* libraryPath, const char* how, const char* laterPath) {
    if (std::strcmp(hostDirectory, "-") != 0) SetDllDirectoryA(hostDirectory);
    EndingRead read{LoadLibraryA(libraryPath), std::strcmp(how, "terminate") == 0};
    HMODULE later = laterPath ? LoadLibraryA(laterPath) : read.library;
    if (!ReadCardOf(read.library) || !ReadCardOf(later)) return 2;
    const char* variable = read.terminate ? "TOLVAR_TEST_DRIVER_WAIT" : "TOLVAR_TEST_DRIVER_EXIT_THREAD";
    SetEnvironmentVariableA(variable, read.terminate ? "forever" : "1");
    HANDLE thread = CreateThread(nullptr, 0, ReadUntilEnded, &read, 0, nullptr);
    if (!thread) return 2;
    if (read.terminate) {
        char waiting[8];
        const DWORD since = GetTickCount();
        while (GetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAITING", waiting, sizeof waiting) == 0 &&
               GetTickCount() - since < kThreadEndTimeoutMs)
            Sleep(1);
        TerminateThread(thread, kStuckExitCode);
    }
    const bool ended = WaitForSingleObject(thread, kThreadEndTimeoutMs) == WAIT_OBJECT_0;
    SetEnvironmentVariableA(variable, nullptr);
    std::printf("ended: %s\n", ended ? "yes" : "no");
    std::fflush(stdout);
    if (!ended) TerminateProcess(GetCurrentProcess(), kStuckExitCode);
    void* buffer = LastDriverBuffer();
    const int status = ReadAgain(later);
    TellDriverBuffer(buffer);
    return status;
}

// The host sets its own DLL directory on another thread while a read waits in
// its driver: it keeps it after the read.
int SetDirectoryDuringRead(const char* libraryPath, const char* newDirectory) {
    CopyRead read{LoadLibraryA(libraryPath)};
    if (!ReadCardOf(read.library)) return 2;
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAIT", "1000");
    HANDLE thread = CreateThread(nullptr, 0, ReadCopy, &read, 0, nullptr);
    if (!thread) return 2;
    char waiting[8];
    const DWORD since = GetTickCount();
    while (GetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAITING", waiting, sizeof waiting) == 0 &&
           GetTickCount() - since < kThreadEndTimeoutMs)
        Sleep(1);
    SetDllDirectoryA(newDirectory);
    const bool ended = WaitForSingleObject(thread, kThreadEndTimeoutMs) == WAIT_OBJECT_0;
    SetEnvironmentVariableA("TOLVAR_TEST_DRIVER_WAIT", nullptr);
    std::printf("read: %d\n", read.code);
    Step("after", ended ? "-" : "stuck");
    return 0;
}

// Threads that call TestConnect over and over for a span: each call waits
// for the one before; every thread must get its turns.
struct Contender {
    HMODULE library;
    const volatile LONG* stop;
    long calls = 0;
};

DWORD WINAPI CallUntilStopped(void* parameter) {
    Contender& contender = *static_cast<Contender*>(parameter);
    using TestConnectFn = int(TOLVAR_CALL*)(void);
    auto testConnect =
        reinterpret_cast<TestConnectFn>(reinterpret_cast<void*>(GetProcAddress(contender.library, "TestConnect")));
    while (!*contender.stop) {
        testConnect();
        ++contender.calls;
    }
    return 0;
}

int Contend(const char* libraryPath, int threads, int seconds) {
    HMODULE library = LoadLibraryA(libraryPath);
    if (!library || threads < 1) return 2;
    volatile LONG stop = 0;
    std::vector<Contender> contenders(static_cast<std::size_t>(threads), Contender{library, &stop});
    std::vector<HANDLE> handles;
    for (Contender& contender : contenders) {
        HANDLE thread = CreateThread(nullptr, 0, CallUntilStopped, &contender, 0, nullptr);
        if (!thread) return 2;
        handles.push_back(thread);
    }
    Sleep(static_cast<DWORD>(seconds) * 1000);
    InterlockedExchange(const_cast<LONG*>(&stop), 1);
    for (HANDLE thread : handles)
        if (WaitForSingleObject(thread, kThreadEndTimeoutMs) != WAIT_OBJECT_0) return kStuckExitCode;
    long fewest = contenders[0].calls;
    long most = contenders[0].calls;
    for (const Contender& contender : contenders) {
        fewest = contender.calls < fewest ? contender.calls : fewest;
        most = contender.calls > most ? contender.calls : most;
    }
    std::printf("calls: fewest %ld most %ld\n", fewest, most);
    return 0;
}

int ReadWide() {
    std::vector<wchar_t> path(32768, L'\0');
    if (GetEnvironmentVariableW(L"TOLVAR_TEST_LIBRARY", path.data(), static_cast<DWORD>(path.size())) == 0)
        return 2;
    HMODULE library = LoadLibraryW(path.data());
    if (!library) return 2;
    std::printf("Tolvar_ReadCard: %d\n", ReadWith(library));
    return 0;
}

// A stack of exactly that size, with a guard page below it: Wine gives every
// thread and fiber at least 1 MiB whatever was asked, so the read runs on a
// stack of the test's own, which the thread's information block names for
// the span of the read (as a coroutine library does).
struct SmallStackRead {
    HMODULE library;
    int code = kNotCalled;
};

void ReadOnSmallStack(SmallStackRead* read) { read->code = ReadWith(read->library); }

int SmallStack(const char* libraryPath, const char* kib) {
    HMODULE library = LoadLibraryA(libraryPath);
    if (!library) return 2;
    const SIZE_T size = static_cast<SIZE_T>(std::atoi(kib)) * 1024;
    const SIZE_T page = 4096;
    auto* guard = static_cast<char*>(VirtualAlloc(nullptr, size + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD previous = 0;
    if (!guard || !VirtualProtect(guard, page, PAGE_NOACCESS, &previous)) return 2;
    char* bottom = guard + page;
    char* top = bottom + size;
    SmallStackRead read{library};
    NT_TIB* tib;
    asm("movl %%fs:0x18, %0" : "=r"(tib));  // the thread's own block
    void* const savedBase = tib->StackBase;
    void* const savedLimit = tib->StackLimit;
    tib->StackBase = top;
    tib->StackLimit = bottom;
    unsigned kept;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "movl %[top], %%esp\n\t"
        "pushl %[read]\n\t"
        "call %P[function]\n\t"
        "movl %%esi, %%esp\n\t"
        : "=&S"(kept)
        : [top] "D"(top), [read] "b"(&read), [function] "i"(&ReadOnSmallStack)
        : "eax", "ecx", "edx", "memory", "cc");
    tib->StackBase = savedBase;
    tib->StackLimit = savedLimit;
    std::printf("Tolvar_ReadCard: %d\n", read.code);
    return 0;
}

// How many TLS slots are still free: all taken, counted and given back.
int FreeTlsSlots() {
    std::vector<DWORD> taken;
    for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
    for (DWORD slot : taken) TlsFree(slot);
    return static_cast<int>(taken.size());
}

// The value the next handle gets: it grows when handles are left open.
unsigned long FreshHandleValue() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(event);
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(event));
}

struct Cycle {
    const char* libraryPath;
    int code = kNotCalled;
};

DWORD WINAPI LoadReadFree(void* parameter) {
    Cycle& cycle = *static_cast<Cycle*>(parameter);
    HMODULE library = LoadLibraryA(cycle.libraryPath);
    cycle.code = ReadWith(library);
    if (library) FreeLibrary(library);
    return 0;
}

int Cycles(const char* libraryPath, int count, bool newThread) {
    constexpr int kFirstMeasured = 10;
    int notZero = 0;
    int tls[2] = {};
    unsigned long handle[2] = {};
    for (int i = 1; i <= count; ++i) {
        Cycle cycle{libraryPath};
        if (newThread) {
            HANDLE thread = CreateThread(nullptr, 0, LoadReadFree, &cycle, 0, nullptr);
            if (!thread || WaitForSingleObject(thread, kThreadEndTimeoutMs) != WAIT_OBJECT_0) return 3;
            CloseHandle(thread);
        } else {
            LoadReadFree(&cycle);
        }
        if (cycle.code != 0) ++notZero;
        if (i == kFirstMeasured || i == count) {
            const int at = i == count ? 1 : 0;
            tls[at] = FreeTlsSlots();
            handle[at] = FreshHandleValue();
        }
    }
    std::printf("reads not 0: %d\nfree TLS slots: %d %d\nfresh handle: %lu %lu\n", notZero, tls[0], tls[1],
                handle[0], handle[1]);
    return 0;
}

// The library's turn and record as another process sees them: named after
// the process id, the record's layout the library's own.
struct SquattedRecord {
    LONG depth;
    BOOL hostHasDirectory;
    wchar_t host[32768];
    wchar_t folder[32768];
};

DWORD WINAPI TakeAndEnd(void* turn) {
    WaitForSingleObject(turn, INFINITE);
    return 0;
}

// One read of a copy, the host's DLL directory set first ("-": none).
int ReadIn(const char* hostDirectory, const char* libraryPath) {
    if (std::strcmp(hostDirectory, "-") != 0) SetDllDirectoryA(hostDirectory);
    HMODULE library = LoadLibraryA(libraryPath);
    if (!library) return 2;
    Step("read", std::to_string(ReadWith(library)));
    return 0;
}

int Squatted(const char* hostDirectory, const char* libraryPath) {
    SetDllDirectoryA(hostDirectory);
    HMODULE library = LoadLibraryA(libraryPath);
    if (!library) return 2;
    Step("read", std::to_string(ReadWith(library)));
    return 0;
}

int Squat(const char* libraryPath, const char* hostDirectory, const char* otherDirectory, bool hold) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string command = std::string("\"") + self + "\" squatted \"" + hostDirectory + "\" \"" + libraryPath + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;  // its lines go where this one's do
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION host{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &host))
        return 2;
    const std::string name = "Local\\tolvar_reader.dll-search." + std::to_string(host.dwProcessId);
    HANDLE turn = CreateMutexA(nullptr, FALSE, name.c_str());
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SquattedRecord),
                                        (name + ".record").c_str());
    auto* record = static_cast<SquattedRecord*>(
        mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(SquattedRecord)) : nullptr);
    if (!turn || !record) return 2;
    record->depth = 1;
    record->hostHasDirectory = TRUE;
    MultiByteToWideChar(CP_ACP, 0, hostDirectory, -1, record->folder, MAX_PATH);
    MultiByteToWideChar(CP_ACP, 0, otherDirectory, -1, record->host, MAX_PATH);
    if (hold) {
        WaitForSingleObject(turn, INFINITE);
    } else {
        HANDLE taker = CreateThread(nullptr, 0, TakeAndEnd, turn, 0, nullptr);
        if (!taker) return 2;
        WaitForSingleObject(taker, INFINITE);
    }
    ResumeThread(host.hThread);
    const bool ended = WaitForSingleObject(host.hProcess, kThreadEndTimeoutMs) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(host.hProcess, kStuckExitCode);
    std::printf("host: %s\n", ended ? "ended" : "stuck");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // No error dialogs from the loader: a missing library is an answer here.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    if (argc == 3 && std::strcmp(argv[1], "stack") == 0) return Stack(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "search") == 0) return Search(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "unload-thread") == 0) return UnloadOnThread(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "read-in") == 0) return ReadIn(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "dll-search") == 0) return DllSearch(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "dll-search-at-once") == 0) return DllSearchAtOnce(argv[2], argv[3], argv[4]);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "survive-crash") == 0)
        return SurviveCrash(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "end-thread") == 0)
        return EndThread(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    if (argc == 4 && std::strcmp(argv[1], "set-directory-during-read") == 0)
        return SetDirectoryDuringRead(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "contend") == 0)
        return Contend(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 2 && std::strcmp(argv[1], "read-wide") == 0) return ReadWide();
    if (argc == 4 && std::strcmp(argv[1], "small-stack") == 0) return SmallStack(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "cycles") == 0)
        return Cycles(argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "new-thread") == 0);
    if (argc == 6 && std::strcmp(argv[1], "squat") == 0)
        return Squat(argv[2], argv[3], argv[4], std::strcmp(argv[5], "hold") == 0);
    if (argc == 4 && std::strcmp(argv[1], "squatted") == 0) return Squatted(argv[2], argv[3]);
    std::fputs("usage: win_host stack LIBRARY | win_host search LIBRARY DRIVER |"
               " win_host unload-thread LIBRARY | win_host dll-search HOST_DIRECTORY|- COPY_A COPY_B |"
               " win_host dll-search-at-once HOST_DIRECTORY|- COPY_A COPY_B | win_host survive-crash HOST_DIRECTORY|- LIBRARY VARIABLE [LATER] |"
               " win_host end-thread HOST_DIRECTORY|- LIBRARY terminate|exit [LATER] |"
               " win_host set-directory-during-read LIBRARY DIRECTORY | win_host contend LIBRARY THREADS SECONDS |"
               " win_host read-wide | win_host cycles LIBRARY COUNT same|new-thread |"
               " win_host squat LIBRARY HOST_DIRECTORY OTHER_DIRECTORY steer|hold\n", stderr);
    return 2;
}
