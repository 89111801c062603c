// The Win32 calls: the call lock (a kernel mutex) with the process's turn at
// its DLL directory, the driver search for the span of a call, the guarded
// call of a driver's entry point with its SEH unwind frame, and a guarded
// region for the drivers' buffer.
#include "platform/calls.h"
#include "platform/system_calls.h"
#include "platform/calls_win32.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/call_hold.h"
#include "platform/module_win32.h"
#include "platform/resource_shortage.h"
#include "platform/system_message_win32.h"

namespace tolvar::platform {

namespace {

// Set to the process id by the copy that made the process's turn.
constexpr wchar_t kTurnMadeVariable[] = L"TOLVAR_READER_TURN_MADE_BY";

// The copy's call lock: a kernel mutex, so that a thread that ends inside a
// call (a host's watchdog that terminates it, a driver that calls ExitThread)
// leaves it abandoned, which the next thread to take it is told, instead of
// held for ever. A released mutex goes to a thread that waits for it, not to
// one that comes back for it at once: waiting threads take their turns in
// the order they came. Created at attach (or at the first call, when that
// failed); held from LockCalls to UnlockCalls.
HANDLE g_callLock = nullptr;
// The thread that holds g_callLock, 0 (no thread's id) when none. Set and
// cleared under the lock, so only the holder itself finds its own id here.
std::atomic<DWORD> g_callLockOwner{0};
// The host's DLL directory, kept from LockCalls to UnlockCalls.
wchar_t g_hostDllDirectory[kWidePathBufferSize];
bool g_hostHasDllDirectory = false;
// The process's DLL directory as UnlockCalls finds it, to tell whether it is
// still the library's folder (used under the lock only).
wchar_t g_currentDllDirectory[kWidePathBufferSize];
// The process's turn at its one DLL directory, shared by every copy of the
// library loaded in it (a mutex named after the process, opened at attach):
// two copies' calls at once would each keep the other's folder as the host's
// and put it back for good. Taken before the call lock, and a kernel mutex,
// so the same thread may hold it again: a copy's driver that lets the host
// call another copy. Null when it could not be had; the copies then go
// without.
HANDLE g_processTurn = nullptr;
// What the turn's holder keeps for every copy, in memory shared by them
// (named after the process too): the host's DLL directory as the outermost
// call found it, and the folder the innermost call set. A copy that takes
// over a turn abandoned inside another copy's call puts the host's back from
// here. Written under the turn only; null when it could not be had.
struct TurnRecord {
    LONG depth;  // calls of the copies inside one another on the holder's thread
    BOOL hostHasDirectory;
    wchar_t host[kWidePathBufferSize];
    wchar_t folder[kWidePathBufferSize];
};
TurnRecord* g_turnRecord = nullptr;
// Whether the call lock's holder took the process's turn (set and read by it).
bool g_hasProcessTurn = false;
// The drivers' buffer region (CallRegion), null until made; the module is
// pinned, so it lasts as long as the process.
char* g_callRegion = nullptr;

// A named object that this process's copies made, or null (closed): one
// that was there before any copy's, and not marked as made by one, is
// another process's, made ahead to hold this one's calls or to steer its DLL
// directory from the record (any process of the session may make a name
// that holds our process id).
HANDLE OursOrNone(HANDLE object, bool existed, bool made) {
    if (object && existed && !made) {
        CloseHandle(object);
        return nullptr;
    }
    return object;
}

}  // namespace

void OpenProcessTurn() {
    wchar_t name[64];
    const unsigned long process = GetCurrentProcessId();
    wchar_t self[16];
    std::swprintf(self, sizeof self / sizeof self[0], L"%lu", process);
    // The first copy marks in the process's own environment that it made the
    // names (a child inherits the mark with its parent's id, which is not its own).
    wchar_t mark[sizeof self / sizeof self[0]] = {};
    const DWORD markLength = GetEnvironmentVariableW(kTurnMadeVariable, mark, sizeof mark / sizeof mark[0]);
    const bool made = markLength > 0 && markLength < sizeof mark / sizeof mark[0] && lstrcmpW(mark, self) == 0;
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\tolvar_reader.dll-search.%lu", process);
    SetLastError(ERROR_SUCCESS);  // a new object need not clear it
    HANDLE turn = CreateMutexW(nullptr, FALSE, name);
    const bool turnExisted = GetLastError() == ERROR_ALREADY_EXISTS;
    g_processTurn = OursOrNone(turn, turnExisted, made);
    if (!g_processTurn) return;
    if (!turnExisted) SetEnvironmentVariableW(kTurnMadeVariable, self);
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\tolvar_reader.dll-search.%lu.record", process);
    SetLastError(ERROR_SUCCESS);
    HANDLE record = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TurnRecord), name);
    // A record there before a turn this copy made is another process's.
    record = OursOrNone(record, GetLastError() == ERROR_ALREADY_EXISTS, turnExisted);
    // The handle stays open, as the mutex's does: while a copy holds it, the
    // name finds the same memory (a view alone does not keep the name under
    // Wine). The module is pinned: both last as long as the process.
    if (record) g_turnRecord = static_cast<TurnRecord*>(MapViewOfFile(record, FILE_MAP_WRITE, 0, 0, sizeof(TurnRecord)));
}

// The attach's lock; a failure leaves it to the first call.
void OpenCallLock() { g_callLock = CreateMutexW(nullptr, FALSE, nullptr); }

namespace {

// Whether the process's DLL directory is this folder.
bool DllDirectoryIs(const wchar_t* folder) {
    const DWORD length = GetDllDirectoryW(kWidePathBufferSize, g_currentDllDirectory);
    return length > 0 && length < kWidePathBufferSize && lstrcmpiW(g_currentDllDirectory, folder) == 0;
}

}  // namespace

bool SaveDllDirectory(wchar_t* saved) {
    const DWORD length = GetDllDirectoryW(kWidePathBufferSize, saved);
    return length > 0 && length < kWidePathBufferSize;
}

void PutBackDllDirectory(const wchar_t* folder, bool hadOne, const wchar_t* saved) {
    if (folder[0] && DllDirectoryIs(folder)) SetDllDirectoryW(hadOne ? saved : nullptr);
}

namespace {

// Puts the module's folder into the DLL search for the call, the host's own
// value kept to be put back (and, for the outermost call, in the turn's record).
void EnterModuleDllSearch() {
    g_hostHasDllDirectory = SaveDllDirectory(g_hostDllDirectory);
    if (g_hasProcessTurn && g_turnRecord) {
        if (g_turnRecord->depth++ == 0) {
            g_turnRecord->hostHasDirectory = g_hostHasDllDirectory;
            if (g_hostHasDllDirectory) lstrcpyW(g_turnRecord->host, g_hostDllDirectory);
        }
        lstrcpyW(g_turnRecord->folder, g_moduleDirectory);
    }
    if (g_moduleDirectory[0]) SetDllDirectoryW(g_moduleDirectory);
}

// Puts the host's value back, unless the DLL directory is no longer the
// module's folder: a host that set its own meanwhile, on another thread,
// keeps it.
void LeaveModuleDllSearch() {
    if (g_hasProcessTurn && g_turnRecord && --g_turnRecord->depth > 0)
        lstrcpyW(g_turnRecord->folder, g_hostHasDllDirectory ? g_hostDllDirectory : L"");
    PutBackDllDirectory(g_moduleDirectory, g_hostHasDllDirectory, g_hostDllDirectory);
}

// A turn abandoned inside a call of any copy: the host gets back the DLL
// directory the outermost call found, unless it set its own since.
void RecoverAbandonedTurn() {
    if (!g_turnRecord || g_turnRecord->depth == 0) return;
    PutBackDllDirectory(g_turnRecord->folder, g_turnRecord->hostHasDirectory, g_turnRecord->host);
    g_turnRecord->depth = 0;
}

// 32-bit x86: a driver entry point of two 4-byte arguments, called with the
// stack pointer kept in a callee-saved register (ESI) and put back after the
// call, so that the caller's frame is right whether the callee popped its
// arguments (__stdcall) or left them (__cdecl). EDI takes the stack pointer
// the callee left, to tell which.
EntryPointCall CallKeepingStack(const void* entryPoint, std::uint32_t first, std::uint32_t second) {
    int result;
    std::uint32_t before;
    std::uint32_t after;
    std::uint32_t ecx;
    std::uint32_t edx;
    // Inputs in the registers the call clobbers anyway (EAX, ECX, EDX), so
    // that no optimisation level runs short of registers, and none is
    // addressed from ESP while the pushes move it.
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%edx\n\t"
        "pushl %%ecx\n\t"
        "call *%%eax\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(result), "=&S"(before), "=&D"(after), "=c"(ecx), "=d"(edx)
        : "0"(entryPoint), "3"(first), "4"(second)
        : "memory", "cc");
    return {result, static_cast<int>(before - after)};
}

// An SEH registration record (the x86 frame-based kind): the system walks the
// chain at FS:[0] and calls each handler, first to find a handler, then, once
// the host's handler has been found, once more to unwind.
struct UnwindFrame {
    UnwindFrame* next;
    void* handler;
};

std::uint32_t ReadExceptionList() {
    std::uint32_t head;
    asm volatile("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

void WriteExceptionList(std::uint32_t head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

// Lets go of the call lock (and with it the host's DLL directory) as a
// structured exception unwinds past the call's span: a driver's fault, or one
// in the library's own code (a caller's buffer too short or not writable).
// A driver stays loaded: what it raised may still need its code and data once
// the unwind is done (a C++ exception's object is destroyed after the host's
// catch block, by the destructor the thrower named). The first pass is not
// answered: the exception is the host's to handle, or not.
EXCEPTION_DISPOSITION __cdecl ReleaseOnUnwind(EXCEPTION_RECORD* exception, void* /*frame*/, CONTEXT* /*context*/,
                                              void* /*dispatcher*/) {
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        if (g_callLockOwner.load() == GetCurrentThreadId()) UnlockCalls();
    }
    return ExceptionContinueSearch;
}


}  // namespace

bool LockCalls() {
    if (!g_callLock) {
        HANDLE created = sys::CreateMutexW(nullptr, FALSE, nullptr);
        if (!created) throw ResourceShortage("CreateMutexW", "", SystemMessage(GetLastError()).c_str());
        if (InterlockedCompareExchangePointer(&g_callLock, created, nullptr) != nullptr) CloseHandle(created);
    }
    // Abandoned by a thread that ended inside a call: the turn is ours all the same.
    const DWORD turn = g_processTurn ? WaitForSingleObject(g_processTurn, INFINITE) : WAIT_FAILED;
    const bool hasTurn = turn == WAIT_OBJECT_0 || turn == WAIT_ABANDONED;
    if (turn == WAIT_ABANDONED) RecoverAbandonedTurn();
    // Kernel mutexes are their holder's again at once: a thread that holds
    // the lock already (the mark says so) is inside a call, and must not go on.
    const DWORD lock = WaitForSingleObject(g_callLock, INFINITE);
    if (lock == WAIT_OBJECT_0 && g_callLockOwner.load() == GetCurrentThreadId()) {
        ReleaseMutex(g_callLock);
        if (hasTurn) ReleaseMutex(g_processTurn);
        return false;
    }
    // The thread that held it ended inside a call: its mark goes, and the
    // host gets back the DLL directory that call found (the turn's record has
    // done so when there is one). Its driver stays loaded as the thread left
    // it; this call goes on with it.
    if (lock == WAIT_ABANDONED) PutBackDllDirectory(g_moduleDirectory, g_hostHasDllDirectory, g_hostDllDirectory);
    g_callLockOwner.store(GetCurrentThreadId());
    g_hasProcessTurn = hasTurn;
    EnterModuleDllSearch();
    return true;
}

void UnlockCalls() {
    LeaveModuleDllSearch();
    const bool hadTurn = g_hasProcessTurn;
    g_hasProcessTurn = false;
    g_callLockOwner.store(0);
    ReleaseMutex(g_callLock);
    if (hadTurn) ReleaseMutex(g_processTurn);
}

void RunHoldingCallLock(void (*run)(void* context), void* context) {
    CallHold hold;
    UnwindFrame frame{reinterpret_cast<UnwindFrame*>(ReadExceptionList()),
                      reinterpret_cast<void*>(&ReleaseOnUnwind)};
    WriteExceptionList(reinterpret_cast<std::uint32_t>(&frame));
    // The run time's own exceptions do not pass the system's chain: the frame
    // goes before one leaves, so that the chain never names a frame that is gone.
    try {
        run(context);
    } catch (...) {
        WriteExceptionList(reinterpret_cast<std::uint32_t>(frame.next));
        throw;
    }
    WriteExceptionList(reinterpret_cast<std::uint32_t>(frame.next));
}

EntryPointCall CallEntryPoint(ReadEntryPoint entryPoint, int cardType, char* out) {
    return CallKeepingStack(reinterpret_cast<const void*>(entryPoint), static_cast<std::uint32_t>(cardType),
                       reinterpret_cast<std::uint32_t>(out));
}

EntryPointCall CallEntryPoint(Step2EntryPoint entryPoint, char* input, char* out) {
    return CallKeepingStack(reinterpret_cast<const void*>(entryPoint), reinterpret_cast<std::uint32_t>(input),
                       reinterpret_cast<std::uint32_t>(out));
}

char* CallRegion(std::size_t size) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    const std::size_t usable = (size + page - 1) / page * page;
    if (!g_callRegion) {
        char* base =
            static_cast<char*>(sys::VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!base)
            throw ResourceShortage("VirtualAlloc", std::to_string(usable + page), SystemMessage(GetLastError()).c_str());
        DWORD old = 0;
        if (!sys::VirtualProtect(base + usable, page, PAGE_NOACCESS, &old)) {
            const DWORD error = GetLastError();
            VirtualFree(base, 0, MEM_RELEASE);
            throw ResourceShortage("VirtualProtect", std::to_string(page), SystemMessage(error).c_str());
        }
        g_callRegion = base;
    }
    return g_callRegion + usable - size;
}

}  // namespace tolvar::platform
