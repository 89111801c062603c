// The one seam between the library and the operating system. Each OS has one
// implementation file (platform_posix.cpp, platform_win32.cpp); the build picks
// it. Nothing outside platform/ includes an OS header.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/reader_driver_abi.h"

namespace tolvar::platform {

// Separator of the directories in ModuleDirectory(): '/' or '\\'.
extern const char kDirectorySeparator;
// How a reader-driver file name ends on this OS: ".so" or ".dll".
extern const char kSharedLibrarySuffix[];

// The folder of the library's own file, with its trailing separator, recorded
// when the library was loaded (process attach / load-time constructor), in the
// ANSI code page. On Windows the folder is kept whole in UTF-16 and files
// beside the library are opened through that form: a character the code page
// lacks shows as "?" here only. Empty when the OS could not give the path
// whole (ModuleDirectoryFailure() says why): nothing is then read from
// another folder. On POSIX an empty folder names the host's current directory.
std::string ModuleDirectory();
// Why ModuleDirectory() is empty, in words; "" when it is not.
std::string ModuleDirectoryFailure();

// Thrown when the system lacks the resources for a call the library cannot
// do without (descriptors, memory): the export ends it as out of memory.
// what() names the call and the system's reason; the text is held in place,
// so that throwing allocates nothing beyond the exception itself.
class ResourceShortage : public std::bad_alloc {
public:
    ResourceShortage(const char* call, const std::string& argument, const char* reason) noexcept {
        std::snprintf(text_, sizeof text_, "%s(%s): %s", call, argument.c_str(), reason);
    }
    const char* what() const noexcept override { return text_; }

private:
    static constexpr std::size_t kTextSize = 512;
    char text_[kTextSize];
};

// Values of an initialisation file, in the order asked, each as the Windows
// profile reader gives it: "" for a missing section or key, at most
// kIniValueMaxLength bytes. Nothing when no file or directory of that name
// exists, or what is there is refused (kMaxSettingsFileBytes); a directory,
// or a file that cannot be read, gives "" for every value. One look at the file serves the existence test and all the values.
// A file that exists but cannot be opened or read for lack of resources
// (POSIX: EMFILE, ENFILE, ENOMEM) throws ResourceShortage.
// On Windows a path that starts with ModuleDirectory() is opened from the
// folder's UTF-16 form.
inline constexpr std::size_t kIniValueMaxLength = 253;
// The largest hsmconfig.ini or uncommon-character list file read (either is a
// few hundred bytes): a larger one, or a file that is no regular file (a
// FIFO, a device), is not read at all and traced under TOLVAR_TRACE, the
// configuration reading as missing, the list as none.
inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;
struct IniKey {
    const char* section;
    const char* key;
};
std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys);

// Reader-driver libraries, loaded by their full path in the module's own
// directory and nowhere else: a library of the name in any other folder (the
// host's, the system's, one on LD_LIBRARY_PATH or PATH) is never loaded. On
// Windows the DLLs a driver imports are looked for beside it first, and the
// module's directory is in the DLL search order while the call lock is held
// (LockCalls), for what a driver loads by bare name while it runs.
using LibraryHandle = void*;

// Whether the file was there to load.
enum class LibraryLocation { BesideModule, NotFound };

// One load, told in full: the handle (null when it did not load), whether
// the file was there, and the system's reason. The reason belongs to the
// call's own state, so nothing of it outlives the call in thread or static
// storage.
struct LibraryLoad {
    LibraryHandle handle = nullptr;
    LibraryLocation location = LibraryLocation::NotFound;
    unsigned long systemError = 0;  // Windows: the GetLastError() code; 0 elsewhere
    std::string systemReason;       // the system's words for the failure
    std::string reason;             // the call tried, its path and the system's words
};
// A load that fails for want of resources (POSIX: the loader out of
// descriptors, EMFILE or ENFILE, or memory, ENOMEM; Windows:
// ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY) throws ResourceShortage.
LibraryLoad LoadSharedLibrary(const char* fileName);
void* FindSymbol(LibraryHandle library, const char* name);
void FreeSharedLibrary(LibraryHandle library);

// LoadSharedLibrary with `directory` (with its trailing separator) in place
// of the module's own; an empty one (a folder that is not known) loads
// nothing. On Windows the process's DLL directory is `directory` for the
// span of the load and then what it was before. Inside a call that is the
// library's folder, under the process's turn; outside one (the tool's
// diagnosis, before it calls the library) the turn is not taken, so no other
// thread may be inside a call of any copy meanwhile: the two would put back
// each other's folder for good.
LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName);

// The folder a loaded copy of this library records as its ModuleDirectory(),
// by the same rule, from the outside (a tool that loaded it by path). On
// Windows the paths in it that the tool then opens (ReadIniValues,
// LoadSharedLibraryFrom) are opened from the folder's UTF-16 form, as the
// copy's own are.
std::string LoadedModuleDirectory(LibraryHandle library);
// Why that copy's ModuleDirectory() is empty, in its own ModuleDirectoryFailure()
// words ("" when it is not): the copy then reads nothing beside it, and a
// tool must not either.
std::string LoadedModuleDirectoryFailure(LibraryHandle library);

// The library's one call lock, taken and let go on the same thread, first
// come first served. Plain OS data with a static initialiser: nothing to
// construct, and nothing runs when the library is unloaded. LockCalls returns false at once, taking
// nothing, when the calling thread holds the lock already (a driver that lets
// the host's messages or timers run while it waits for a card): it must not
// wait for itself. On Windows, while the lock is held, the library's folder
// is the process's DLL directory, so that what drivers load by bare name
// while they run is found beside them; UnlockCalls
// puts back the host's own setting. The DLL directory is one per process:
// the host's stays its own between calls, and every copy of the library
// loaded in the process takes its turn at it before its own lock (the same
// thread may take it again, for another copy).
// POSIX: a child forked while another thread is inside a call gets the lock
// free; when that thread was inside the system's loader for a driver, the
// child's LoadSharedLibrary fails at once from then on.
bool LockCalls();
void UnlockCalls();
// Runs run(context) while the calling thread holds the call lock. On Windows
// a structured exception that unwinds through it (a driver's fault, or one in
// the library's own code, such as a caller's buffer that is too short or not
// writable, which the host catches and carries on from) lets go of the lock,
// the mark and the host's DLL directory on its way, in the unwind pass only:
// the library does not handle the exception itself. A thread that ends
// inside a call (terminated, or by a driver's ExitThread) leaves the lock to
// the next call, which puts back the DLL directory that call found.
void RunHoldingCallLock(void (*run)(void* context), void* context);

// Driver entry points, as the reader-driver ABI declares them.
using ReadEntryPoint = TolvarReadEntryPoint;
using Step2EntryPoint = TolvarStep2EntryPoint;

// One call of a bound driver's entry point. On 32-bit Windows the stack
// pointer is kept aside over the call, so a driver built __cdecl by mistake
// (its arguments left on the stack), or declared with other arguments (it
// takes more or fewer bytes off), does no harm; `stackLeft` tells it. A
// structured exception that unwinds through the call lets go of the call lock
// (RunHoldingCallLock). The driver stays loaded then: what it raised (a C++
// exception's object and destructor) may be its own, and used after the
// unwind.
struct EntryPointCall {
    int result = 0;
    // Bytes the callee left on the stack: 0 as it should, the arguments'
    // TOLVAR_DRIVER_ARGUMENT_BYTES for __cdecl, below 0 when it took more
    // than them.
    int stackLeft = 0;
};
EntryPointCall CallEntryPoint(ReadEntryPoint entryPoint, int cardType, char* out);
EntryPointCall CallEntryPoint(Step2EntryPoint entryPoint, char* input, char* out);

// Memory for the drivers' buffer: `size` bytes (the same at every call) in
// a region of their own that end where a page the process may not touch
// begins, so that a driver writing past them faults there, in the driver,
// instead of reaching the library's or the host's memory. Made at the first
// call that asks (zero-filled) and kept for the later ones, so that a call
// costs no system call for it; given back when the library is unloaded (on
// Windows the module is pinned: it lasts as long as the process). Nothing is
// left to give back however a call ends (a host's cancel, a fault the host
// catches, a thread that ends inside a driver). Asked for under the call lock
// only. A region the system cannot give (memory, address space, its count of
// mappings) throws ResourceShortage; the next call asks again.
char* CallRegion(std::size_t size);

// Writes text to a C stream (stdout or stderr) and flushes it. A broken pipe
// fails the write quietly: no SIGPIPE reaches the host, none is left pending,
// and the calling thread's signal mask is as it was.
void WriteStream(std::FILE* stream, std::string_view text);
// The same guard around a writer of another's making, such as the SOAP run
// time's fault report: `write` writes to `stream`, which is then flushed.
void WriteStreamBy(std::FILE* stream, void (*write)(std::FILE* stream, void* context), void* context);

// The HSM service's TCP connection, IPv4 as the SOAP run time is built
// (network_posix.cpp, network_win32.cpp). Every wait ends at its deadline,
// and one that a signal interrupts goes on with the time left: the host's
// signals neither fail an exchange nor stretch its bounds.
using Deadline = std::chrono::steady_clock::time_point;
using SocketHandle = std::intptr_t;  // a file descriptor, or a Winsock SOCKET
inline constexpr SocketHandle kNoSocket = -1;

// The address of a host name or a dotted address, looked up by `deadline`.
// A look-up still running then is left to end on its own, in code of the
// system's (a thread that holds its own reference to the library on
// Windows; on POSIX a thread of the library's own, which then keeps the
// library loaded for good): the library may be unloaded meanwhile.
struct HostAddress {
    bool found = false;
    std::uint32_t address = 0;  // network byte order
    std::string reason;         // why there is none, in the system's words where it has some
};
HostAddress LookUpHost(const std::string& name, Deadline deadline);

// A connection made by `deadline`, its socket not blocking and close-on-exec
// (on Windows not inheritable), so that a program the host starts meanwhile
// cannot keep it open.
struct Connection {
    SocketHandle socket = kNoSocket;
    std::string reason;  // the system's words when there is none
};
Connection ConnectTcp(std::uint32_t address, std::uint16_t port, Deadline deadline);
// Up to `size` bytes, as soon as some have come: their count; 0 at the end of
// the stream, at the deadline and on an error.
std::size_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, Deadline deadline);
// All `size` bytes by `deadline`; false when the peer is gone, at the
// deadline and on an error. Never raises SIGPIPE.
bool SendAll(SocketHandle socket, const char* data, std::size_t size, Deadline deadline);
void CloseSocket(SocketHandle socket);

// A per-user setting's place: a file on POSIX, a REG_SZ value under
// HKEY_CURRENT_USER on Windows. Which one is the caller's to say (the
// uncommon-character list: json/uncommon_character_store.h).
struct UserSettingPlace {
#if defined(_WIN32)
    const wchar_t* key = nullptr;
    const wchar_t* value = nullptr;
#else
    std::string file;  // "" when there is nowhere to look
#endif
};

#if defined(_WIN32)
// The value up to its first NUL (or the end of its data); "" for a missing
// key or value, or a value of another type.
std::wstring ReadCurrentUserString(const UserSettingPlace& place);
// Wide text in the ANSI code page; nothing when a character does not convert
// as it is (Windows would write "?" or a look-alike).
std::optional<std::string> WideToAnsiExactly(std::wstring_view wide);
#else
// A regular file of at most kMaxSettingsFileBytes: its bytes ("" for a
// missing file, a directory, or one that cannot be read), or why what is
// there is not read at all (no regular file, or a larger one).
struct BoundedFile {
    std::string text;
    std::string refusal;  // "" when the file was read
};
BoundedFile ReadBoundedFile(const std::string& path);
// UTF-8 text in the ANSI code page; nothing when it holds a character GBK
// cannot hold, or bytes that are no UTF-8.
std::optional<std::string> Utf8ToAnsiExactly(std::string_view utf8);
#endif

// Conversions between the ANSI code page (GBK, code page 936) and wide text,
// as Windows code page 936 maps every one- and two-byte code on both OSes.
// They never touch the C runtime locale. A character GBK cannot represent
// becomes "?" (Windows writes some as a best-fit look-alike); AnsiToWide
// turns an invalid byte into "?".
std::wstring AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::wstring_view wide);

}  // namespace tolvar::platform
