// The POSIX side of the platform seam: dladdr for the module path, dlopen for
// drivers, a file under the user's configuration directory in place of the
// registry, and iconv for code page 936.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <optional>

#include "platform/gbk_backslash_characters.h"
#include "platform/ini_file.h"

namespace tolvar::platform {

const char kDirectorySeparator = '/';
const char kSharedLibrarySuffix[] = ".so";

namespace {

constexpr char kAnsiCodePage[] = "CP936";
constexpr char kWideEncoding[] = "WCHAR_T";
constexpr char kUncommonCharacterFile[] = "/Quillory/Jsoncpp/uncommon_character";

// A function-local static: the load-time constructor below may run before
// the dynamic initialisation of namespace-scope objects.
std::string& StoredModuleDirectory() {
    static std::string path;
    return path;
}
thread_local std::string t_lastLoadError;

// The counterpart of process attach: runs once when the library is loaded,
// before any export can be called, and resolves the path once so that a later
// change of the host's current directory does not move it.
__attribute__((constructor)) void RecordModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RecordModulePath), &info) == 0 || !info.dli_fname) return;
    char resolved[PATH_MAX];
    std::string path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    std::string::size_type slash = path.rfind(kDirectorySeparator);
    StoredModuleDirectory() = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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

const std::string_view kWideQuestionMark{reinterpret_cast<const char*>(L"?"), sizeof(wchar_t)};

}  // namespace

std::string ModuleDirectory() { return StoredModuleDirectory(); }

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys) {
    FileText file = ReadWholeFile(path);
    if (!file.exists) return std::nullopt;
    std::vector<IniName> names;
    names.reserve(keys.size());
    for (const IniKey& k : keys) names.push_back({k.section, k.key});
    return FindIniValues(file.text, names, kIniValueMaxLength);
}

LibraryHandle LoadSharedLibrary(const char* fileName) {
    // Beside the library first, as the Windows build's library search does.
    std::string besideModule = ModuleDirectory() + fileName;
    if (void* handle = dlopen(besideModule.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    std::string besideError = dlerror();
    if (void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL)) return handle;
    t_lastLoadError = "dlopen(" + besideModule + "): " + besideError + "; dlopen(" + fileName +
                      "): " + dlerror();
    return nullptr;
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

void FreeSharedLibrary(LibraryHandle library) { dlclose(library); }

std::string LastLoadError() { return t_lastLoadError; }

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

    if (std::optional<std::string> listed = BackslashCharactersToGbk(text)) return *listed;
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
