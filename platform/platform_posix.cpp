// The POSIX side of the platform seam: dladdr for the module path, dlopen for
// drivers, bounded reads of the settings files, iconv for code page 936 with
// what Windows adds to it, and console writes that keep SIGPIPE from the host.
#include "platform/platform.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/cancel_held_posix.h"
#include "platform/trace.h"
#include "text/code_page_936.h"
#include "text/gbk.h"
#include "text/ini_file.h"

namespace tolvar::platform {

const char kDirectorySeparator = '/';
const char kSharedLibrarySuffix[] = ".so";

namespace {

constexpr char kAnsiCodePage[] = "CP936";
constexpr char kWideEncoding[] = "WCHAR_T";

// Plain bytes, so that nothing runs when the library is unloaded; filled
// before any export can be called and only read afterwards. "" when the
// directory is unknown or too long.
char g_moduleDirectory[PATH_MAX];

// The call lock, first come first served: a plain mutex lets a thread that
// reads in a loop take it again before a waiting one wakes, and starves the
// others (seconds, for ever under load). Waiting threads queue on their own
// stacks; the holder hands the lock to the first of them. g_queueLock guards
// the queue and g_callLockHeld's changes, never a driver call.
struct CallWaiter {
    pthread_t thread;
    bool granted = false;
    CallWaiter* next = nullptr;
};
pthread_mutex_t g_queueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_turnGiven = PTHREAD_COND_INITIALIZER;
CallWaiter* g_firstWaiter = nullptr;
CallWaiter* g_lastWaiter = nullptr;
// The thread that holds the call lock; only the holder itself can find its
// own id here, so reading it unlocked tells a thread whether it is inside.
std::atomic<pthread_t> g_callLockOwner{};
std::atomic<bool> g_callLockHeld{false};

// Whether a thread is inside the system's loader for a driver (dlopen,
// dlclose); set under the call lock. A child forked in the middle
// of that thread's load or free inherits the loader's state half changed and
// its lock held, which no thread of the child lets go: any load there waits
// for ever or ends the child. The child then loads nothing.
std::atomic<bool> g_inLoader{false};
bool g_loaderLeftMidway = false;

class InLoader {
public:
    InLoader() { g_inLoader.store(true); }
    ~InLoader() { g_inLoader.store(false); }
    InLoader(const InLoader&) = delete;
    InLoader& operator=(const InLoader&) = delete;
};

// The folder of a module's path, made absolute against the current directory
// without resolving symbolic links: a library reached through a link keeps
// its files beside the link, as it does on Windows. A leading "./" (with
// the separators after it) is dropped. A relative path whose absolute form
// does not fit stays as it was given: that still names the library's own
// folder while the host keeps its current directory, where "" would name
// the current directory itself. "" in `out` when even that does not fit.
void AbsoluteDirectoryOf(const char* path, char* out, std::size_t size) {
    const bool relative = path[0] != '/';
    while (relative && path[0] == '.' && path[1] == '/') {
        path += 2;
        while (path[0] == '/') ++path;  // ".//lib.so" is still relative
    }
    const char* slash = std::strrchr(path, '/');
    int directoryLength = slash ? static_cast<int>(slash - path + 1) : 0;
    auto fits = [size](int n) { return n >= 0 && static_cast<std::size_t>(n) < size; };
    char cwd[PATH_MAX];
    if (relative && getcwd(cwd, sizeof cwd) &&
        fits(std::snprintf(out, size, "%s/%.*s", cwd, directoryLength, path)))
        return;
    if (!fits(std::snprintf(out, size, "%.*s", directoryLength, path))) out[0] = '\0';
}

// The counterpart of process attach: runs once when the library is loaded,
// before any export can be called, and fixes the directory once so that a
// later change of the host's current directory does not move it.
__attribute__((constructor)) void RecordModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RecordModulePath), &info) == 0 || !info.dli_fname) return;
    AbsoluteDirectoryOf(info.dli_fname, g_moduleDirectory, sizeof g_moduleDirectory);
}


// What a file holds, or why there is nothing: both files are read at every
// card read, so one open(2) serves as the existence test too.
struct FileText {
    bool exists = false;  // a file or directory of that name is there
    std::string text;     // "" for a directory or a file that cannot be read
    const char* failedCall = nullptr;  // the call that failed for lack of resources
    int error = 0;                     // and its errno
    // Why what is there is not read at all: no regular file (a FIFO would
    // hold the read for ever, a device such as /dev/zero never end), or one
    // past kMaxSettingsFileBytes.
    std::string refusal;
};

bool IsResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Plain read(2) rather than a stream or stdio: a directory then reads as
// empty instead of throwing, and no buffer is allocated per read. Opened
// without blocking, so that a FIFO cannot hold the open before its type is
// seen (the flag changes nothing for the regular file that is then read).
FileText ReadWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Out of descriptors the file is still there: say so rather than
        // take it for one whose every value is empty.
        if (IsResourceShortage(error)) return {true, {}, "open", error, {}};
        return {error != ENOENT && error != ENOTDIR, {}, nullptr, 0, {}};
    }
    // Closed on every way out: a host may cancel the thread while it waits
    // in the read (a file on a stalled network share).
    OwnedDescriptor opened{fd};
    FileText file{true, {}, nullptr, 0, {}};
    struct stat status;
    if (fstat(opened.fd(), &status) != 0 || S_ISDIR(status.st_mode)) return file;
    if (!S_ISREG(status.st_mode)) {
        file.refusal = "not a regular file";
        return file;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(opened.fd(), chunk, sizeof chunk)) > 0) {
        file.text.append(chunk, static_cast<std::size_t>(n));
        // Told by what was read, not by the size fstat saw: a file may grow.
        if (file.text.size() > kMaxSettingsFileBytes) {
            file.text.clear();
            file.refusal = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
            return file;
        }
        if (static_cast<std::size_t>(n) < sizeof chunk) break;  // a regular file's short read is its end
    }
    if (n < 0 && IsResourceShortage(errno)) {
        file.failedCall = "read";
        file.error = errno;
    }
    return file;
}

// One iconv conversion, owning its descriptor.
class Converter {
public:
    // A converter the C library lacks the memory to open is no conversion it
    // lacks: the call ends as out of memory, not with a text converted to "".
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (!ok() && errno == ENOMEM) throw std::bad_alloc();
    }
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Appends the conversion of in to out. An input unit that cannot be
    // converted is replaced by `replacement` (skipping `unit` bytes) or, with
    // no replacement, fails the conversion.
    bool Append(std::string_view in, std::string& out, std::size_t unit, std::string_view replacement) {
        char chunk[256];
        char* src = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        while (inLeft > 0) {
            char* dst = chunk;
            std::size_t dstLeft = sizeof chunk;
            const Step step = Convert(&src, &inLeft, &dst, &dstLeft);
            out.append(chunk, static_cast<std::size_t>(dst - chunk));
            if (step != Step::Stuck) continue;
            if (replacement.empty()) return false;
            out.append(replacement);
            std::size_t skip = unit < inLeft ? unit : inLeft;
            src += skip;
            inLeft -= skip;
        }
        return true;
    }

private:
    enum class Step { Converted, OutputFull, Stuck };

    // iconv's outcome, read together with errno before anything else runs:
    // appending the output may allocate, and an allocation may set errno.
    Step Convert(char** src, std::size_t* inLeft, char** dst, std::size_t* dstLeft) {
        if (iconv(cd_, src, inLeft, dst, dstLeft) != static_cast<std::size_t>(-1)) return Step::Converted;
        return errno == E2BIG ? Step::OutputFull : Step::Stuck;
    }

    iconv_t cd_;
};

bool SigpipePending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

const std::string_view kWideQuestionMark{reinterpret_cast<const char*>(L"?"), sizeof(wchar_t)};

std::wstring WideFromBytes(const std::string& bytes) {
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    bytes.copy(reinterpret_cast<char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return wide;
}

// The wide text in code page 936 as Windows gives it: iconv takes the runs
// between the characters that only Windows maps. A character that neither
// converts becomes `replacement`, or with none fails the whole text.
std::optional<std::string> AnsiFromWide(std::wstring_view wide, std::string_view replacement) {
    Converter toAnsi(kAnsiCodePage, kWideEncoding);
    if (!toAnsi.ok()) return std::nullopt;
    std::string ansi;
    auto appendRun = [&](std::size_t from, std::size_t to) {
        std::string_view run(reinterpret_cast<const char*>(wide.data() + from), (to - from) * sizeof(wchar_t));
        return toAnsi.Append(run, ansi, sizeof(wchar_t), replacement);
    };
    std::size_t run = 0;
    for (std::size_t at = 0; at < wide.size(); ++at) {
        const text::Windows936Code code = text::Windows936OnlyCode(wide[at]);
        if (code.length == 0) continue;
        if (!appendRun(run, at)) return std::nullopt;
        ansi.append(code.bytes, code.length);
        run = at + 1;
    }
    if (!appendRun(run, wide.size())) return std::nullopt;
    return ansi;
}

}  // namespace

std::string ModuleDirectory() { return g_moduleDirectory; }

std::string ModuleDirectoryFailure() { return {}; }
std::string LoadedModuleDirectoryFailure(LibraryHandle /*library*/) { return {}; }

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys) {
    FileText file = ReadWholeFile(path);
    if (!file.exists) return std::nullopt;
    if (file.failedCall) throw ResourceShortage(file.failedCall, path, std::strerror(file.error));
    if (!file.refusal.empty()) {
        Trace(path + ": " + file.refusal + ": not read, as if missing");
        return std::nullopt;
    }
    std::vector<text::IniName> names;
    names.reserve(keys.size());
    for (const IniKey& k : keys) names.push_back({k.section, k.key});
    // Most files are sound GBK already: no copy of those.
    if (!text::IniTextNeedsConversion(file.text)) return text::FindIniValues(file.text, names, kIniValueMaxLength);
    return text::FindIniValues(text::IniTextInAnsi(file.text, WideToAnsi), names, kIniValueMaxLength);
}

LibraryLoad LoadSharedLibrary(const char* fileName) {
    return LoadSharedLibraryFrom(ModuleDirectory(), fileName);
}

namespace {

// The dynamic loader's words for a load it lacked the resources for: one of
// its own allocations that failed ("cannot allocate version reference
// table: Cannot allocate memory", or its fixed "out of memory" when even the
// message could not be allocated), or no descriptor left to open the file or
// one it needs ("cannot open shared object file: Too many open files"; it
// leaves errno alone then). The reason comes last, after the file's path,
// and a path may hold any words: only the end of the message tells.
bool LoaderLacksResources(const std::string& error) {
    for (int shortage : {ENOMEM, EMFILE, ENFILE}) {
        const std::string reason = std::string(": ") + std::strerror(shortage);
        if (error.size() >= reason.size() && error.compare(error.size() - reason.size(), reason.size(), reason) == 0)
            return true;
    }
    return error == "out of memory";
}

// dlerror's message, or the loader's want of resources as an exception: the
// driver may be sound, the process is short of memory or descriptors. Some
// of the loader's messages drop the reason ("cannot open shared object file"
// when it could not allocate the path), but errno still holds ENOMEM.
std::string LoaderError(const std::string& path) {
    const bool noMemory = errno == ENOMEM;
    const char* message = dlerror();
    std::string error = message ? message : "";
    if (noMemory || LoaderLacksResources(error)) throw ResourceShortage("dlopen", path, error.c_str());
    return error;
}

}  // namespace

namespace {

LibraryLoad LoadFrom(const std::string& directory, const char* fileName);

}  // namespace

// A driver's initialisers run inside the loader, which no unwinding may
// cross (it holds the loader's lock): a cancel pending from an earlier
// driver, or one that comes now, acts after the load.
LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName) {
    CancelHeld held;
    return LoadFrom(directory, fileName);
}

namespace {

LibraryLoad LoadFrom(const std::string& directory, const char* fileName) {
    // By its path alone: a bare name would have the loader search
    // LD_LIBRARY_PATH (where an empty entry is the current folder) and the
    // system's folders, for a library of the name that anyone may have put
    // there. An unknown folder is no folder to take it from.
    LibraryLoad load;
    if (directory.empty()) {
        load.systemReason = "the library's own folder is not known";
        load.reason = std::string("dlopen(") + fileName + "): not tried: " + load.systemReason;
        return load;
    }
    const std::string path = directory + fileName;
    if (g_loaderLeftMidway) {
        load.location = access(path.c_str(), F_OK) == 0 ? LibraryLocation::BesideModule : LibraryLocation::NotFound;
        load.systemReason = "this process was forked while another thread loaded or freed a library";
        load.reason = "dlopen(" + path + "): not tried: " + load.systemReason;
        return load;
    }
    InLoader inLoader;
    errno = 0;
    load.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (load.handle) {
        load.location = LibraryLocation::BesideModule;
        return load;
    }
    load.systemReason = LoaderError(path);
    load.location = access(path.c_str(), F_OK) == 0 ? LibraryLocation::BesideModule : LibraryLocation::NotFound;
    load.reason = "dlopen(" + path + "): " + load.systemReason;
    return load;
}

}  // namespace

std::string LoadedModuleDirectory(LibraryHandle library) {
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
    char directory[PATH_MAX];
    AbsoluteDirectoryOf(map->l_name, directory, sizeof directory);
    return directory;
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

// Freed from a destructor: a driver that returned with the host's cancel
// pending (it held cancellation off while it talked to its device) would
// have it act in its own unload, and the unwinding would leave the
// destructor and end the process. The cancel acts at the next cancellation
// point instead, as it does after a load.
void FreeSharedLibrary(LibraryHandle library) {
    if (g_loaderLeftMidway) return;  // the handle stays loaded, as the fork left it
    CancelHeld held;
    InLoader inLoader;
    dlclose(library);
}

namespace {

// Under g_queueLock: the lock to the first waiter, or free when none waits.
void HandOnTurn() {
    CallWaiter* next = g_firstWaiter;
    if (!next) {
        g_callLockHeld.store(false);
        return;
    }
    g_firstWaiter = next->next;
    if (!g_firstWaiter) g_lastWaiter = nullptr;
    next->granted = true;
    g_callLockOwner.store(next->thread);
    pthread_cond_broadcast(&g_turnGiven);
}

// A waiter's place in the queue for the span of its wait. A host may cancel
// the thread while it waits: the unwinding passes here, with g_queueLock
// taken again by the wait, and the place is given up (or the turn, when it
// came just then, handed on) so that no later caller waits for it.
class Waiting {
public:
    Waiting() : waiter_{pthread_self()} {
        if (g_lastWaiter)
            g_lastWaiter->next = &waiter_;
        else
            g_firstWaiter = &waiter_;
        g_lastWaiter = &waiter_;
    }
    ~Waiting() {
        if (!waiter_.granted) {
            Leave();
        } else if (!done_) {
            HandOnTurn();
        }
        if (!done_) pthread_mutex_unlock(&g_queueLock);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void Wait() {
        while (!waiter_.granted) pthread_cond_wait(&g_turnGiven, &g_queueLock);
        done_ = true;
        pthread_mutex_unlock(&g_queueLock);
    }

private:
    void Leave() {
        CallWaiter* previous = nullptr;
        for (CallWaiter* at = g_firstWaiter; at; previous = at, at = at->next) {
            if (at != &waiter_) continue;
            (previous ? previous->next : g_firstWaiter) = at->next;
            if (g_lastWaiter == at) g_lastWaiter = previous;
            return;
        }
    }

    CallWaiter waiter_;
    bool done_ = false;
};

}  // namespace

bool LockCalls() {
    if (g_callLockHeld.load() && pthread_equal(g_callLockOwner.load(), pthread_self())) return false;
    pthread_mutex_lock(&g_queueLock);
    if (!g_callLockHeld.load()) {
        g_callLockOwner.store(pthread_self());
        g_callLockHeld.store(true);
        pthread_mutex_unlock(&g_queueLock);
        return true;
    }
    Waiting waiting;
    waiting.Wait();
    return true;
}

void UnlockCalls() {
    pthread_mutex_lock(&g_queueLock);
    HandOnTurn();
    pthread_mutex_unlock(&g_queueLock);
}

// A cancellation's unwinding passes through as any other: the caller's hold
// lets go of the lock.
void RunHoldingCallLock(void (*run)(void* context), void* context) { run(context); }

// A child forked while another thread was inside a call inherits that call's
// lock and mark but not the thread, which would never let them go: the child
// gets them free. A child forked from inside a call (by a driver, or by the
// host's code that a driver let run) is still in that call itself and ends it
// as the parent would. When the other thread was inside the system's loader,
// the child's loader is left in the middle of it: the child loads and frees
// no driver from then on. pthread_atfork from a shared object registers with the
// object's own handle, and glibc drops the handler when the object is unloaded
// (a handler left behind would run unmapped code).
// The queue's lock and the waiters are the parent's other threads': the
// child has neither.
void ResetQueue() {
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t noWaiters = PTHREAD_COND_INITIALIZER;
    g_queueLock = unlocked;
    g_turnGiven = noWaiters;
    g_firstWaiter = nullptr;
    g_lastWaiter = nullptr;
}

void ForgetCallOfAnotherThread() {
    if (g_callLockHeld.load() && pthread_equal(g_callLockOwner.load(), pthread_self())) {
        ResetQueue();
        return;
    }
    g_callLockHeld.store(false);
    ResetQueue();
    if (g_inLoader.load()) g_loaderLeftMidway = true;
    g_inLoader.store(false);
}

[[maybe_unused]] const int g_forkHandlerSet = pthread_atfork(nullptr, nullptr, ForgetCallOfAnotherThread);

EntryPointCall CallEntryPoint(ReadEntryPoint entryPoint, int cardType, char* out) {
    return {entryPoint(cardType, out), 0};
}

EntryPointCall CallEntryPoint(Step2EntryPoint entryPoint, char* input, char* out) {
    return {entryPoint(input, out), 0};
}

namespace {

// The drivers' buffer region (CallRegion): its mapping, null until made.
// Plain data, given back by the unload's destructor.
void* g_callRegionBase = nullptr;
std::size_t g_callRegionLength = 0;

__attribute__((destructor)) void GiveBackCallRegion() {
    if (g_callRegionBase) munmap(g_callRegionBase, g_callRegionLength);
}

}  // namespace

char* CallRegion(std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    if (!g_callRegionBase) {
        void* base = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw ResourceShortage("mmap", std::to_string(usable + page), std::strerror(errno));
        if (mprotect(static_cast<char*>(base) + usable, page, PROT_NONE) != 0) {
            const int error = errno;
            munmap(base, usable + page);
            throw ResourceShortage("mprotect", std::to_string(page), std::strerror(error));
        }
        g_callRegionBase = base;
        g_callRegionLength = usable + page;
    }
    return static_cast<char*>(g_callRegionBase) + usable - size;
}

void WriteStream(std::FILE* stream, std::string_view text) {
    WriteStreamBy(
        stream,
        [](std::FILE* s, void* context) {
            auto* t = static_cast<std::string_view*>(context);
            std::fwrite(t->data(), 1, t->size(), s);
        },
        &text);
}

void WriteStreamBy(std::FILE* stream, void (*write)(std::FILE* stream, void* context), void* context) {
    // The usual way for a library: hold SIGPIPE off this thread around the
    // write, take back the one the write raised, and restore the mask. Two
    // system calls when the write goes through: pending signals are looked at
    // only after a write that failed, and before it only when the host itself
    // blocks SIGPIPE (one pending then is the host's, and stays).
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0) {
        write(stream, context);
        std::fflush(stream);
        return;
    }
    const bool hostBlocks = sigismember(&previous, SIGPIPE) == 1;
    const bool pendingBefore = hostBlocks && SigpipePending();
    write(stream, context);
    const bool failed = std::fflush(stream) != 0 || std::ferror(stream);
    if (failed && !pendingBefore && SigpipePending()) {
        const timespec noWait{};
        while (sigtimedwait(&pipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    if (!hostBlocks) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

BoundedFile ReadBoundedFile(const std::string& path) {
    FileText file = ReadWholeFile(path);
    return {std::move(file.text), std::move(file.refusal)};
}

std::optional<std::string> Utf8ToAnsiExactly(std::string_view utf8) {
    // Most texts are plain GBK and take one conversion; one holding a
    // character that only the Windows code page has (a user-made one) goes
    // through wide text.
    Converter toAnsi(kAnsiCodePage, "UTF-8");
    std::string ansi;
    if (toAnsi.ok() && toAnsi.Append(utf8, ansi, 1, {})) return ansi;
    Converter toWide(kWideEncoding, "UTF-8");
    std::string bytes;
    if (!toWide.ok() || !toWide.Append(utf8, bytes, 1, {})) return std::nullopt;
    return AnsiFromWide(WideFromBytes(bytes), {});
}

std::wstring AnsiToWide(std::string_view ansi) {
    Converter toWide(kWideEncoding, kAnsiCodePage);
    if (ansi.empty() || !toWide.ok()) return {};
    // iconv takes the runs between the codes that only Windows maps.
    std::string bytes;
    std::size_t run = 0;
    for (std::size_t at = 0; at < ansi.size();) {
        const std::size_t length = text::GbkCharacterLength(ansi, at);
        if (wchar_t only = text::Windows936OnlyCharacter(ansi.substr(at, length))) {
            toWide.Append(ansi.substr(run, at - run), bytes, 1, kWideQuestionMark);
            bytes.append(reinterpret_cast<const char*>(&only), sizeof only);
            run = at + length;
        }
        at += length;
    }
    toWide.Append(ansi.substr(run), bytes, 1, kWideQuestionMark);
    std::wstring wide = WideFromBytes(bytes);
    return wide.substr(0, wide.find(L'\0'));
}

std::string WideToAnsi(std::wstring_view wide) {
    if (wide.empty()) return {};
    std::string ansi = AnsiFromWide(wide, "?").value_or(std::string());
    return ansi.substr(0, ansi.find('\0'));
}

}  // namespace tolvar::platform
