// The Win32 side of the platform seam: the loader's DllMain for the module
// path (UTF-16), the pin and the process's turn at the DLL directory, the call
// lock with the driver search, the profile reader for hsmconfig.ini,
// LoadLibraryExW for drivers and the guarded call of their entry points, the
// current user's registry for the uncommon-character list, and the system
// ANSI code page (CP_ACP) for every text conversion.
#include "platform/platform.h"
#include "text/gbk.h"
#include "platform/system_message_win32.h"
#include "platform/trace.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace tolvar::platform {

const char kDirectorySeparator = '\\';
const char kSharedLibrarySuffix[] = ".dll";

namespace {

// Every Windows path fits UNICODE_STRING's 32,767 characters: a buffer of
// that size and its NUL never cuts the module path, nor the host's DLL
// directory. Plain zero-filled data: pages beyond a path's length are never
// touched.
constexpr DWORD kWidePathBufferSize = 32768;
// The profile reader fills a zero-filled buffer of 255 characters and is told
// 254, so a value keeps at most kIniValueMaxLength characters and ends in a
// NUL; in the ANSI code page it is then cut to as many bytes.
constexpr DWORD kIniBufferSize = 255;
constexpr DWORD kIniReadSize = 254;
static_assert(kIniReadSize - 1 == kIniValueMaxLength);
// _waccess mode 0: existence only.
constexpr int kExistenceOnly = 0;
// Set to the process id by the copy that made the process's turn.
constexpr wchar_t kTurnMadeVariable[] = L"TOLVAR_READER_TURN_MADE_BY";

// Plain data, so that nothing runs at detach; written only at process
// attach, under the loader lock, and only read afterwards.
wchar_t g_moduleDirectory[kWidePathBufferSize];
DWORD g_moduleDirectoryError = ERROR_SUCCESS;
// The folder of the copy a tool loaded (LoadedModuleDirectory), for the paths
// it then opens there; empty in the library itself.
wchar_t g_inspectedDirectory[kWidePathBufferSize];
// The folder when one of its names ends in "." or a blank (then
// g_moduleDirectory is empty), for the words of ModuleDirectoryFailure().
wchar_t g_refusedModuleDirectory[kWidePathBufferSize];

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

// The folder of the module's file, with its trailing separator, whole or
// not at all: GetModuleFileNameW fills the buffer up when the path is longer.
DWORD ModuleDirectoryOf(HMODULE module, wchar_t* directory) {
    const DWORD length = GetModuleFileNameW(module, directory, kWidePathBufferSize);
    DWORD error = length == 0 ? GetLastError() : ERROR_SUCCESS;
    if (length >= kWidePathBufferSize) error = ERROR_INSUFFICIENT_BUFFER;
    wchar_t* last = error == ERROR_SUCCESS ? std::wcsrchr(directory, L'\\') : nullptr;
    if (!last) {
        directory[0] = L'\0';
        return error == ERROR_SUCCESS ? ERROR_BAD_PATHNAME : error;
    }
    last[1] = L'\0';
    return ERROR_SUCCESS;
}

// Windows drops a trailing "." or blank from every name of a path it is given
// (only the \\?\ form keeps them): the files beside a library in such a folder
// would be taken from the folder of the shorter name, its sibling.
bool HasNameTheSystemCuts(const wchar_t* directory) {
    for (const wchar_t* name = directory; *name;) {
        const wchar_t* end = name;
        while (*end && *end != L'\\') ++end;
        const std::wstring_view part(name, static_cast<std::size_t>(end - name));
        if (!part.empty() && part != L"." && part != L".." && (part.back() == L'.' || part.back() == L' '))
            return true;
        name = *end ? end + 1 : end;
    }
    return false;
}

void RecordModulePath(HMODULE module) {
    g_moduleDirectoryError = ModuleDirectoryOf(module, g_moduleDirectory);
    if (g_moduleDirectoryError == ERROR_SUCCESS && HasNameTheSystemCuts(g_moduleDirectory)) {
        lstrcpyW(g_refusedModuleDirectory, g_moduleDirectory);
        g_moduleDirectory[0] = L'\0';
    }
}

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

// Freeing the library gives back nothing the statically linked run time took
// at load (a TLS slot and handles each time): a host that loads and frees it
// for every read would run out of TLS slots after about a thousand. Pinned,
// it stays mapped until the process ends and later loads reuse it.
void PinModule() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&RecordModulePath), &self);
}

// A path in the ANSI code page opened from the UTF-16 form of the folder it
// starts with: the module's own, or the one a tool last found for a loaded
// copy (LoadedModuleDirectory).
std::wstring WidePath(const std::string& path) {
    for (const wchar_t* folder :
         {static_cast<const wchar_t*>(g_moduleDirectory), static_cast<const wchar_t*>(g_inspectedDirectory)}) {
        const std::string directory = WideToAnsi(folder);
        if (!directory.empty() && path.compare(0, directory.size(), directory) == 0)
            return folder + AnsiToWide(path.substr(directory.size()));
    }
    return AnsiToWide(path);
}

// Whether the process's DLL directory is this folder.
bool DllDirectoryIs(const wchar_t* folder) {
    const DWORD length = GetDllDirectoryW(kWidePathBufferSize, g_currentDllDirectory);
    return length > 0 && length < kWidePathBufferSize && lstrcmpiW(g_currentDllDirectory, folder) == 0;
}

// Puts the module's folder into the DLL search for the call, the host's own
// value kept to be put back (and, for the outermost call, in the turn's record).
void EnterModuleDllSearch() {
    const DWORD length = GetDllDirectoryW(kWidePathBufferSize, g_hostDllDirectory);
    g_hostHasDllDirectory = length > 0 && length < kWidePathBufferSize;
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
    if (g_moduleDirectory[0] && DllDirectoryIs(g_moduleDirectory))
        SetDllDirectoryW(g_hostHasDllDirectory ? g_hostDllDirectory : nullptr);
}

// A turn abandoned inside a call of any copy: the host gets back the DLL
// directory the outermost call found, unless it set its own since.
void RecoverAbandonedTurn() {
    if (!g_turnRecord || g_turnRecord->depth == 0) return;
    if (g_turnRecord->folder[0] && DllDirectoryIs(g_turnRecord->folder))
        SetDllDirectoryW(g_turnRecord->hostHasDirectory ? g_turnRecord->host : nullptr);
    g_turnRecord->depth = 0;
}

// The folder of a loaded module, whole ("" when it cannot be had).
std::wstring WideModuleDirectory(HMODULE module) {
    std::wstring directory(kWidePathBufferSize, L'\0');
    if (ModuleDirectoryOf(module, directory.data()) != ERROR_SUCCESS) return {};
    directory.resize(std::wcslen(directory.c_str()));
    return directory;
}

// The process's DLL directory set to a folder for a span, and the one found
// put back after it (none when there was none).
class DllDirectoryFor {
public:
    explicit DllDirectoryFor(const std::wstring& directory) : saved_(kWidePathBufferSize, L'\0') {
        const DWORD length = GetDllDirectoryW(kWidePathBufferSize, saved_.data());
        hadOne_ = length > 0 && length < kWidePathBufferSize;
        set_ = !directory.empty() && SetDllDirectoryW(directory.c_str());
    }
    ~DllDirectoryFor() {
        if (set_) SetDllDirectoryW(hadOne_ ? saved_.c_str() : nullptr);
    }
    DllDirectoryFor(const DllDirectoryFor&) = delete;
    DllDirectoryFor& operator=(const DllDirectoryFor&) = delete;

private:
    std::wstring saved_;
    bool hadOne_ = false;
    bool set_ = false;
};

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

// The size of the file at a path, a link followed; nothing for a directory
// or a file that cannot be opened to ask.
std::optional<ULONGLONG> FileSize(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size{};
    const bool told = GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (!told) return std::nullopt;
    return static_cast<ULONGLONG>(size.QuadPart);
}

// Closes the key on every path out of the registry read.
class RegistryKey {
public:
    explicit RegistryKey(const wchar_t* path) {
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_QUERY_VALUE, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // A REG_SZ value up to its first NUL (or the end of its data); nothing for
    // a missing value or any other type.
    std::wstring StringValue(const wchar_t* name) const {
        DWORD type = 0;
        DWORD size = 0;
        if (!key_ || RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return {};
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                             &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return {};
        data.resize(size / sizeof(wchar_t));
        return data.substr(0, data.find(L'\0'));
    }

private:
    HKEY key_ = nullptr;
};

// Why a copy has no folder: its path's error, or the folder refused for its name.
std::string DirectoryFailure(DWORD error, const wchar_t* refused) {
    if (refused[0])
        return "the library's folder " + WideToAnsi(refused) +
               " has a name that ends in \".\" or a blank, which Windows drops from the paths it is given:"
               " its hsmconfig.ini and drivers would be taken from another folder";
    if (error == ERROR_SUCCESS) return {};
    return "the library's own path could not be had whole: GetModuleFileNameW: " + SystemMessage(error);
}

}  // namespace

std::string ModuleDirectory() { return WideToAnsi(g_moduleDirectory); }

std::string ModuleDirectoryFailure() { return DirectoryFailure(g_moduleDirectoryError, g_refusedModuleDirectory); }

// By the rule RecordModulePath applies at the copy's attach.
std::string LoadedModuleDirectoryFailure(LibraryHandle library) {
    std::wstring directory(kWidePathBufferSize, L'\0');
    const DWORD error = ModuleDirectoryOf(static_cast<HMODULE>(library), directory.data());
    const bool refused = error == ERROR_SUCCESS && HasNameTheSystemCuts(directory.c_str());
    return DirectoryFailure(error, refused ? directory.c_str() : L"");
}

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys) {
    const std::wstring widePath = WidePath(path);
    // The profile reader reads a file of any size: one past the cap reads as
    // missing, as it does on POSIX. Its size is told through a handle on the
    // file the profile reader will read (a symbolic link's own attributes give
    // the link's size, not its target's) when one can be had; a file that
    // cannot be opened so is still tested for existence.
    const std::optional<ULONGLONG> size = FileSize(widePath);
    if (size && *size > kMaxSettingsFileBytes) {
        Trace(path + ": larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes: not read, as if missing");
        return std::nullopt;
    }
    if (!size && _waccess(widePath.c_str(), kExistenceOnly) != 0) return std::nullopt;
    std::vector<std::string> values;
    for (const IniKey& k : keys) {
        wchar_t value[kIniBufferSize] = {};
        GetPrivateProfileStringW(AnsiToWide(k.section).c_str(), AnsiToWide(k.key).c_str(), L"", value,
                                 kIniReadSize, widePath.c_str());
        // The ANSI reader's cut: at most kIniValueMaxLength bytes, whole characters.
        std::string ansi = WideToAnsi(value);
        ansi.resize(text::CutAtCharacter(ansi, kIniValueMaxLength));
        values.push_back(std::move(ansi));
    }
    return values;
}

LibraryLoad LoadSharedLibrary(const char* fileName) {
    return LoadSharedLibraryFrom(ModuleDirectory(), fileName);
}

LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName) {
    LibraryLoad load;
    const std::wstring wideDirectory = WidePath(directory);
    const std::string path = directory + fileName;
    if (wideDirectory.empty()) {  // an unknown folder is no folder to take it from
        load.systemReason = "the library's own folder is not known";
        load.reason = std::string("LoadLibraryExW(") + fileName + "): not tried: " + load.systemReason;
        return load;
    }
    const std::wstring widePath = wideDirectory + AnsiToWide(fileName);
    {
        // By its full path, never searched for: a bare name would find a DLL
        // of the name already loaded, beside the host's program, in the
        // system's folders or on PATH first. The DLLs the driver imports are
        // looked for beside it first; `directory` is the DLL directory meanwhile
        // (a tool's look from outside a call) for what its DllMain loads.
        DllDirectoryFor search(wideDirectory);
        load.handle = LoadLibraryExW(widePath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        load.systemError = load.handle ? ERROR_SUCCESS : GetLastError();
    }
    if (load.handle) {
        load.location = LibraryLocation::BesideModule;
        return load;
    }
    load.systemReason = SystemMessage(load.systemError);
    load.reason = "LoadLibraryExW(" + path + "): " + load.systemReason;
    // The loader ran out of memory: the driver may be sound.
    if (load.systemError == ERROR_NOT_ENOUGH_MEMORY || load.systemError == ERROR_OUTOFMEMORY)
        throw ResourceShortage("LoadLibraryExW", path, load.systemReason.c_str());
    if (GetFileAttributesW(widePath.c_str()) != INVALID_FILE_ATTRIBUTES) load.location = LibraryLocation::BesideModule;
    return load;
}

std::string LoadedModuleDirectory(LibraryHandle library) {
    const std::wstring directory = WideModuleDirectory(static_cast<HMODULE>(library));
    if (directory.size() < kWidePathBufferSize) lstrcpyW(g_inspectedDirectory, directory.c_str());
    return WideToAnsi(directory);
}

void* FindSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

bool LockCalls() {
    if (!g_callLock) {
        HANDLE created = CreateMutexW(nullptr, FALSE, nullptr);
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
    if (lock == WAIT_ABANDONED && g_moduleDirectory[0] && DllDirectoryIs(g_moduleDirectory))
        SetDllDirectoryW(g_hostHasDllDirectory ? g_hostDllDirectory : nullptr);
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
            static_cast<char*>(VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!base)
            throw ResourceShortage("VirtualAlloc", std::to_string(usable + page), SystemMessage(GetLastError()).c_str());
        DWORD old = 0;
        if (!VirtualProtect(base + usable, page, PAGE_NOACCESS, &old)) {
            const DWORD error = GetLastError();
            VirtualFree(base, 0, MEM_RELEASE);
            throw ResourceShortage("VirtualProtect", std::to_string(page), SystemMessage(error).c_str());
        }
        g_callRegion = base;
    }
    return g_callRegion + usable - size;
}

// Windows has no SIGPIPE: a write to a closed pipe simply fails.
void WriteStream(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The run time buffers a redirected standard error: the flush keeps the
// report before what is written after it.
void WriteStreamBy(std::FILE* stream, void (*write)(std::FILE* stream, void* context), void* context) {
    write(stream, context);
    std::fflush(stream);
}

std::wstring ReadCurrentUserString(const UserSettingPlace& place) {
    return RegistryKey(place.key).StringValue(place.value);
}

std::optional<std::string> WideToAnsiExactly(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    const int wideLength = static_cast<int>(wide.size());
    // UTF-8 code pages take neither flag.
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultFlag = utf8 ? nullptr : &usedDefault;
    int length = WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength, nullptr, 0, nullptr,
                                     usedDefaultFlag);
    if (length <= 0 || usedDefault) return std::nullopt;
    std::string ansi(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength, ansi.data(), length, nullptr, nullptr);
    return ansi;
}

std::wstring AnsiToWide(std::string_view ansi) {
    if (ansi.empty()) return {};
    const int ansiLength = static_cast<int>(ansi.size());
    int length = MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansiLength, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), ansiLength, wide.data(), length);
    return wide.substr(0, wide.find(L'\0'));
}

std::string WideToAnsi(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int wideLength = static_cast<int>(wide.size());
    int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string ansi(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), wideLength, ansi.data(), length, nullptr, nullptr);
    return ansi.substr(0, ansi.find('\0'));
}

}  // namespace tolvar::platform

// The loader's entry point: the module path is recorded, the process's turn
// and the call lock opened and the module pinned at attach; the DLL search is the call lock's,
// so attach and detach leave the host's alone.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        tolvar::platform::RecordModulePath(module);
        tolvar::platform::OpenProcessTurn();
        tolvar::platform::g_callLock = CreateMutexW(nullptr, FALSE, nullptr);
        tolvar::platform::PinModule();
    }
    return TRUE;
}
