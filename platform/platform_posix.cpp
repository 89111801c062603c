// The POSIX side of the platform seam: dladdr for the module path, dlopen for
// drivers, a file under the user's configuration directory in place of the
// registry, and iconv for code page 936 with what Windows adds to it.
#include "platform/platform.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/code_page_936.h"
#include "platform/gbk.h"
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
// The module directory from the path the dynamic loader reports for it.
std::string ModuleDirectoryOf(const char* loadedPath) {
    char resolved[PATH_MAX];
    std::string path = realpath(loadedPath, resolved) ? resolved : loadedPath;
    std::string::size_type slash = path.rfind(kDirectorySeparator);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

__attribute__((constructor)) void RecordModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RecordModulePath), &info) == 0 || !info.dli_fname) return;
    StoredModuleDirectory() = ModuleDirectoryOf(info.dli_fname);
}

// dlopen's words for a file that is not there at all, as opposed to one that
// is there and needs a library that is not ("NAME: cannot open shared object
// file: No such file or directory" names the missing file first).
bool NamesMissingFile(const std::string& error, const char* fileName) {
    return error.rfind(std::string(fileName) + ":", 0) == 0 &&
           error.find(std::strerror(ENOENT)) != std::string::npos;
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
        const Windows936Code code = Windows936OnlyCode(wide[at]);
        if (code.length == 0) continue;
        if (!appendRun(run, at)) return std::nullopt;
        ansi.append(code.bytes, code.length);
        run = at + 1;
    }
    if (!appendRun(run, wide.size())) return std::nullopt;
    return ansi;
}

}  // namespace

std::string ModuleDirectory() { return StoredModuleDirectory(); }

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys) {
    FileText file = ReadWholeFile(path);
    if (!file.exists) return std::nullopt;
    std::vector<std::string> values;
    for (const IniKey& k : keys) values.push_back(FindIniValue(file.text, k.section, k.key, kIniValueMaxLength));
    return values;
}

LibraryHandle LoadSharedLibrary(const char* fileName) {
    LibraryLoad load = LoadSharedLibraryFrom(ModuleDirectory(), fileName);
    if (!load.handle) t_lastLoadError = load.reason;
    return load.handle;
}

LibraryLoad LoadSharedLibraryFrom(const std::string& directory, const char* fileName) {
    // Beside the library first, as the Windows build's library search does.
    std::string besideModule = directory + fileName;
    if (void* handle = dlopen(besideModule.c_str(), RTLD_NOW | RTLD_LOCAL))
        return {handle, LibraryLocation::BesideModule, 0, {}, {}};
    std::string besideError = dlerror();
    bool besideExists = access(besideModule.c_str(), F_OK) == 0;
    if (void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL))
        return {handle, LibraryLocation::SystemSearch, 0, {}, {}};
    std::string searchError = dlerror();
    LibraryLoad load;
    if (besideExists) {
        load.location = LibraryLocation::BesideModule;
        load.systemReason = besideError;
    } else {
        load.location = NamesMissingFile(searchError, fileName) ? LibraryLocation::NotFound
                                                                : LibraryLocation::SystemSearch;
        load.systemReason = searchError;
    }
    load.reason = "dlopen(" + besideModule + "): " + besideError + "; dlopen(" + fileName + "): " + searchError;
    return load;
}

std::string LoadedModuleDirectory(LibraryHandle library) {
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
    return ModuleDirectoryOf(map->l_name);
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

void FreeSharedLibrary(LibraryHandle library) { dlclose(library); }

std::string LastLoadError() { return t_lastLoadError; }

std::string UncommonCharacterListLocation() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return config + std::string(kUncommonCharacterFile);
    if (const char* home = std::getenv("HOME")) return home + std::string("/.config") + kUncommonCharacterFile;
    return {};
}

std::string ReadUncommonCharacterListText() {
    const std::string location = UncommonCharacterListLocation();
    if (location.empty()) return {};
    std::string text = ReadWholeFile(location).text;
    // The file stands for a string value: it ends at a NUL, and what an
    // editor adds (a byte-order mark, a line end after the last entry) is not
    // part of it.
    static constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom) text.erase(0, kUtf8Bom.size());
    text.resize(std::min(text.find('\0'), text.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return {};

    // Most lists are plain GBK and take one conversion, as every written
    // document reads the list. One holding a character that only the Windows
    // code page has (a user-made one) goes through wide text.
    Converter toAnsi(kAnsiCodePage, "UTF-8");
    std::string ansi;
    if (toAnsi.ok() && toAnsi.Append(text, ansi, 1, {})) return ansi;
    Converter toWide(kWideEncoding, "UTF-8");
    std::string bytes;
    if (!toWide.ok() || !toWide.Append(text, bytes, 1, {})) return {};
    return AnsiFromWide(WideFromBytes(bytes), {}).value_or(std::string());
}

std::wstring AnsiToWide(std::string_view ansi) {
    Converter toWide(kWideEncoding, kAnsiCodePage);
    if (ansi.empty() || !toWide.ok()) return {};
    // iconv takes the runs between the codes that only Windows maps.
    std::string bytes;
    std::size_t run = 0;
    for (std::size_t at = 0; at < ansi.size();) {
        const std::size_t length = GbkCharacterLength(ansi, at);
        if (wchar_t only = Windows936OnlyCharacter(ansi.substr(at, length))) {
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
