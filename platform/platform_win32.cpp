// The Win32 side of the platform seam: the loader's DllMain for the module
// path (UTF-16), the pin and the process's turn at the DLL directory, the call
// lock with the driver search, the profile reader for hsmconfig.ini,
// LoadLibraryExW for drivers and the guarded call of their entry points, the
// current user's registry for the uncommon-character list, and the system
// ANSI code page (CP_ACP) for every text conversion.
#include "platform/platform.h"
#include "platform/gbk.h"
#include "platform/uncommon_character_store_win32.h"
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

// Plain data, so that nothing runs at detach; written only at process
// attach, under the loader lock, and only read afterwards.
wchar_t g_moduleDirectory[kWidePathBufferSize];
DWORD g_moduleDirectoryError = ERROR_SUCCESS;

SRWLOCK g_callLock = SRWLOCK_INIT;
// The thread that holds g_callLock, 0 (no thread's id) when none. Set and
// cleared under the lock, so only the holder itself finds its own id here.
std::atomic<DWORD> g_callLockOwner{0};
// The host's DLL directory, kept from LockCalls to UnlockCalls.
wchar_t g_hostDllDirectory[kWidePathBufferSize];
bool g_hostHasDllDirectory = false;
// The process's turn at its one DLL directory, shared by every copy of the
// library loaded in it (a mutex named after the process, opened at attach):
// two copies' calls at once would each keep the other's folder as the host's
// and put it back for good. Taken before the call lock, and a kernel mutex,
// so the same thread may hold it again: a copy's driver that lets the host
// call another copy. Null when it could not be had; the copies then go
// without.
HANDLE g_processTurn = nullptr;
// Whether the call lock's holder took the process's turn (set and read by it).
bool g_hasProcessTurn = false;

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

void RecordModulePath(HMODULE module) {
    g_moduleDirectoryError = ModuleDirectoryOf(module, g_moduleDirectory);
}

void OpenProcessTurn() {
    wchar_t name[64];
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\tolvar_reader.dll-search.%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    g_processTurn = CreateMutexW(nullptr, FALSE, name);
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

std::wstring WidePath(const std::string& path) {
    const std::string directory = ModuleDirectory();
    if (!directory.empty() && path.compare(0, directory.size(), directory) == 0)
        return g_moduleDirectory + AnsiToWide(path.substr(directory.size()));
    return AnsiToWide(path);
}

// Puts the module's folder into the DLL search for the call, the host's own
// value kept to be put back.
void EnterModuleDllSearch() {
    const DWORD length = GetDllDirectoryW(kWidePathBufferSize, g_hostDllDirectory);
    g_hostHasDllDirectory = length > 0 && length < kWidePathBufferSize;
    if (g_moduleDirectory[0]) SetDllDirectoryW(g_moduleDirectory);
}

void LeaveModuleDllSearch() {
    if (g_moduleDirectory[0]) SetDllDirectoryW(g_hostHasDllDirectory ? g_hostDllDirectory : nullptr);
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
// structured exception unwinds past the call. The driver stays loaded: what
// it raised may still need its code and data once the unwind is done (a C++
// exception's object is destroyed after the host's catch block, by the
// destructor the thrower named). The first pass is not answered: the
// exception is the host's to handle, or not.
EXCEPTION_DISPOSITION __cdecl ReleaseOnUnwind(EXCEPTION_RECORD* exception, void* /*frame*/, CONTEXT* /*context*/,
                                              void* /*dispatcher*/) {
    if (exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        if (g_callLockOwner.load() == GetCurrentThreadId()) UnlockCalls();
    }
    return ExceptionContinueSearch;
}

EntryPointCall CallGuarded(const void* entryPoint, std::uint32_t first, std::uint32_t second) {
    UnwindFrame frame{reinterpret_cast<UnwindFrame*>(ReadExceptionList()),
                      reinterpret_cast<void*>(&ReleaseOnUnwind)};
    WriteExceptionList(reinterpret_cast<std::uint32_t>(&frame));
    const EntryPointCall call = CallKeepingStack(entryPoint, first, second);
    WriteExceptionList(reinterpret_cast<std::uint32_t>(frame.next));
    return call;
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

}  // namespace

std::string ModuleDirectory() { return WideToAnsi(g_moduleDirectory); }

std::string ModuleDirectoryFailure() {
    if (g_moduleDirectoryError == ERROR_SUCCESS) return {};
    return "the library's own path could not be had whole: GetModuleFileNameW: " +
           SystemMessage(g_moduleDirectoryError);
}

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys) {
    const std::wstring widePath = WidePath(path);
    // The profile reader reads a file of any size: one past the cap reads as
    // missing, as it does on POSIX. Told by its attributes when they can be
    // had; a file whose attributes cannot is still tested for existence.
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExW(widePath.c_str(), GetFileExInfoStandard, &attributes)) {
        const ULONGLONG size = (static_cast<ULONGLONG>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
        if (!(attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && size > kMaxSettingsFileBytes) {
            Trace(path + ": larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes: not read, as if missing");
            return std::nullopt;
        }
    } else if (_waccess(widePath.c_str(), kExistenceOnly) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> values;
    for (const IniKey& k : keys) {
        wchar_t value[kIniBufferSize] = {};
        GetPrivateProfileStringW(AnsiToWide(k.section).c_str(), AnsiToWide(k.key).c_str(), L"", value,
                                 kIniReadSize, widePath.c_str());
        // The ANSI reader's cut: at most kIniValueMaxLength bytes, whole characters.
        std::string ansi = WideToAnsi(value);
        ansi.resize(CutAtCharacter(ansi, kIniValueMaxLength));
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
    return WideToAnsi(WideModuleDirectory(static_cast<HMODULE>(library)));
}

void* FindSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

bool LockCalls() {
    const DWORD self = GetCurrentThreadId();
    if (g_callLockOwner.load() == self) return false;
    // Abandoned by a thread that ended inside a call: the turn is ours all the same.
    const DWORD turn = g_processTurn ? WaitForSingleObject(g_processTurn, INFINITE) : WAIT_FAILED;
    AcquireSRWLockExclusive(&g_callLock);
    g_callLockOwner.store(self);
    g_hasProcessTurn = turn == WAIT_OBJECT_0 || turn == WAIT_ABANDONED;
    EnterModuleDllSearch();
    return true;
}

void UnlockCalls() {
    LeaveModuleDllSearch();
    const bool hadTurn = g_hasProcessTurn;
    g_hasProcessTurn = false;
    g_callLockOwner.store(0);
    ReleaseSRWLockExclusive(&g_callLock);
    if (hadTurn) ReleaseMutex(g_processTurn);
}

EntryPointCall CallEntryPoint(ReadEntryPoint entryPoint, int cardType, char* out) {
    return CallGuarded(reinterpret_cast<const void*>(entryPoint), static_cast<std::uint32_t>(cardType),
                       reinterpret_cast<std::uint32_t>(out));
}

EntryPointCall CallEntryPoint(Step2EntryPoint entryPoint, char* input, char* out) {
    return CallGuarded(reinterpret_cast<const void*>(entryPoint), reinterpret_cast<std::uint32_t>(input),
                       reinterpret_cast<std::uint32_t>(out));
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

std::string UncommonCharacterListLocation() {
    return "HKEY_CURRENT_USER\\" + WideToAnsi(kUncommonCharacterKey) + ", value " +
           WideToAnsi(kUncommonCharacterValue);
}

std::string ReadUncommonCharacterListText() {
    std::wstring wide = RegistryKey(kUncommonCharacterKey).StringValue(kUncommonCharacterValue);
    // A line end after the last entry is no part of the list, as in the
    // Linux build's file.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
    if (wide.empty()) return {};
    const int wideLength = static_cast<int>(wide.size());
    // A character the code page cannot hold would end up as "?", or as a
    // look-alike (its best fit), and damage the pass; such a list counts as
    // absent, as on Linux. (UTF-8 code pages take neither flag.)
    const bool utf8 = GetACP() == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultFlag = utf8 ? nullptr : &usedDefault;
    int length = WideCharToMultiByte(CP_ACP, flags, wide.data(), wideLength, nullptr, 0, nullptr,
                                     usedDefaultFlag);
    if (length <= 0 || usedDefault) return {};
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
// opened and the module pinned at attach; the DLL search is the call lock's,
// so attach and detach leave the host's alone.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        tolvar::platform::RecordModulePath(module);
        tolvar::platform::OpenProcessTurn();
        tolvar::platform::PinModule();
    }
    return TRUE;
}
