// The POSIX side of the platform seam: dladdr for the module path, dlopen for
// drivers, a file under the user's configuration directory in place of the
// registry, iconv for code page 936, and console writes that keep SIGPIPE
// from the host.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/ini_file.h"

namespace tolvar::platform {

const char kDirectorySeparator = '/';
const char kSharedLibrarySuffix[] = ".so";

namespace {

constexpr char kAnsiCodePage[] = "CP936";
constexpr char kWideEncoding[] = "WCHAR_T";
constexpr char kUncommonCharacterFile[] = "/Quillory/Jsoncpp/uncommon_character";

// Plain bytes, so that nothing runs when the library is unloaded; filled
// before any export can be called and only read afterwards. "" when the
// directory is unknown or too long.
char g_moduleDirectory[PATH_MAX];

pthread_mutex_t g_callLock = PTHREAD_MUTEX_INITIALIZER;

// The module's path made absolute against the current directory, without
// resolving symbolic links: a library reached through a link keeps its files
// beside the link, as it does on Windows. A leading "./" is dropped.
void StoreModuleDirectory(const char* path) {
    while (path[0] == '.' && path[1] == '/') path += 2;
    char cwd[PATH_MAX];
    bool relative = path[0] != '/';
    if (relative && !getcwd(cwd, sizeof cwd)) return;
    const char* slash = std::strrchr(path, '/');
    int directoryLength = slash ? static_cast<int>(slash - path + 1) : 0;
    int n = relative ? std::snprintf(g_moduleDirectory, sizeof g_moduleDirectory, "%s/%.*s", cwd,
                                     directoryLength, path)
                     : std::snprintf(g_moduleDirectory, sizeof g_moduleDirectory, "%.*s",
                                     directoryLength, path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof g_moduleDirectory) g_moduleDirectory[0] = '\0';
}

// The counterpart of process attach: runs once when the library is loaded,
// before any export can be called, and fixes the directory once so that a
// later change of the host's current directory does not move it.
__attribute__((constructor)) void RecordModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RecordModulePath), &info) == 0 || !info.dli_fname) return;
    StoreModuleDirectory(info.dli_fname);
}


// What a file holds, or why there is nothing: both files are read at every
// card read, so one open(2) serves as the existence test too.
struct FileText {
    bool exists = false;  // a file or directory of that name is there
    std::string text;     // "" for a directory or a file that cannot be read
};

// Plain read(2) rather than a stream or stdio: a directory then reads as
// empty instead of throwing, and no buffer is allocated per read.
FileText ReadWholeFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno != ENOENT && errno != ENOTDIR, {}};
    FileText file{true, {}};
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
        file.text.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) break;  // a regular file's short read is its end
    }
    close(fd);
    return file;
}

// One iconv conversion, owning its descriptor.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of in to out. An input unit that cannot be converted is
    // replaced by `replacement` (skipping `unit` bytes) or, with no
    // replacement, fails the conversion.
    bool Run(const char* in, std::size_t inLeft, std::string& out, std::size_t unit,
             std::string_view replacement) {
        out.clear();
        char chunk[256];
        char* src = const_cast<char*>(in);
        while (inLeft > 0) {
            char* dst = chunk;
            std::size_t dstLeft = sizeof chunk;
            std::size_t rc = iconv(cd_, &src, &inLeft, &dst, &dstLeft);
            out.append(chunk, static_cast<std::size_t>(dst - chunk));
            if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
            if (replacement.empty()) return false;
            out.append(replacement);
            std::size_t skip = unit < inLeft ? unit : inLeft;
            src += skip;
            inLeft -= skip;
        }
        return true;
    }

private:
    iconv_t cd_;
};

bool SigpipePending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

const std::string_view kWideQuestionMark{reinterpret_cast<const char*>(L"?"), sizeof(wchar_t)};

}  // namespace

std::string ModuleDirectory() { return g_moduleDirectory; }

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys) {
    FileText file = ReadWholeFile(path);
    if (!file.exists) return std::nullopt;
    std::vector<std::string> values;
    for (const IniKey& k : keys) values.push_back(FindIniValue(file.text, k.section, k.key, kIniValueMaxLength));
    return values;
}

LibraryLoad LoadSharedLibrary(const char* fileName) {
    // Beside the library first, as the Windows build's library search does.
    std::string besideModule = ModuleDirectory() + fileName;
    if (void* handle = dlopen(besideModule.c_str(), RTLD_NOW | RTLD_LOCAL)) return {handle, {}};
    std::string besideError = dlerror();
    if (void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL)) return {handle, {}};
    return {nullptr, "dlopen(" + besideModule + "): " + besideError + "; dlopen(" + fileName +
                         "): " + dlerror()};
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

void FreeSharedLibrary(LibraryHandle library) { dlclose(library); }

void LockCalls() { pthread_mutex_lock(&g_callLock); }

void UnlockCalls() { pthread_mutex_unlock(&g_callLock); }

ThreadId CurrentThreadId() { return static_cast<ThreadId>(gettid()); }

void WriteStream(std::FILE* stream, std::string_view text) {
    // The usual way for a library: hold SIGPIPE off this thread around the
    // write, take back the one the write raised (only if none was pending
    // before: that one is the host's), and restore the mask.
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    bool blocked = pthread_sigmask(SIG_BLOCK, &pipe, &previous) == 0;
    bool pendingBefore = blocked && SigpipePending();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (!blocked) return;
    if (!pendingBefore && SigpipePending()) {
        const timespec noWait{};
        while (sigtimedwait(&pipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::string ReadUncommonCharacterListText() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config) {
        base = config;
    } else if (const char* home = std::getenv("HOME")) {
        base = std::string(home) + "/.config";
    } else {
        return {};
    }
    std::string text = ReadWholeFile(base + kUncommonCharacterFile).text;
    // The file stands for a string value: it ends at a NUL, and what an
    // editor adds (a byte-order mark, a line end after the last entry) is not
    // part of it.
    static constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom) text.erase(0, kUtf8Bom.size());
    text.resize(std::min(text.find('\0'), text.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return {};

    Converter toAnsi(kAnsiCodePage, "UTF-8");
    std::string ansi;
    if (!toAnsi.ok() || !toAnsi.Run(text.data(), text.size(), ansi, 1, {})) return {};
    return ansi;
}

std::wstring AnsiToWide(std::string_view ansi) {
    Converter toWide(kWideEncoding, kAnsiCodePage);
    std::string bytes;
    if (ansi.empty() || !toWide.ok()) return {};
    toWide.Run(ansi.data(), ansi.size(), bytes, 1, kWideQuestionMark);
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    bytes.copy(reinterpret_cast<char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return wide.substr(0, wide.find(L'\0'));
}

std::string WideToAnsi(std::wstring_view wide) {
    Converter toAnsi(kAnsiCodePage, kWideEncoding);
    std::string ansi;
    if (wide.empty() || !toAnsi.ok()) return {};
    toAnsi.Run(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t), ansi,
               sizeof(wchar_t), "?");
    return ansi.substr(0, ansi.find('\0'));
}

}  // namespace tolvar::platform
