// tolvar-read: a command-line host for field diagnostics. It loads the
// library by path, as a host does, runs one card read or the reader presence
// test, and prints the document and the code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tolvar_reader.h"

namespace {

constexpr char kUsage[] =
    "usage: tolvar-read [--library PATH] [--test-connect] [--utf8 | --raw]\n"
    "\n"
    "Loads the Tolvar reader library and runs one card read (the default) or\n"
    "the reader presence test, then prints the result document and the code.\n"
    "\n"
    "  --library PATH  the library to load (default: ../lib/libtolvar_reader.so\n"
    "                  from this program's folder; tolvar_reader.dll beside it\n"
    "                  on Windows)\n"
    "  --test-connect  run TestConnect instead of a card read\n"
    "  --utf8          print the document converted from GBK to UTF-8\n"
    "  --raw           print the document's GBK bytes as they are\n"
    "                  (default: UTF-8 when the locale is UTF-8, else raw)\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 when the call returned 0, 1 for any other code, 2 when the\n"
    "library could not be loaded or the arguments are wrong.\n"
    "Set TOLVAR_TRACE=1 to see why a reader-driver library did not load.\n";

using ReadCardFn = int(TOLVAR_CALL*)(char*);
using TestConnectFn = int(TOLVAR_CALL*)();

struct Options {
    std::string library;
    bool testConnect = false;
    bool utf8 = false;
    bool help = false;
    bool bad = false;
};

bool LocaleIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string v = value;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
    return false;
}

// Where an installed tree keeps the library, from this program's folder.
#if defined(_WIN32)
constexpr char kDefaultLibrary[] = "tolvar_reader.dll";
#else
constexpr char kDefaultLibrary[] = "../lib/libtolvar_reader.so";
#endif

std::string DefaultLibrary() { return tolvar::platform::ModuleDirectory() + kDefaultLibrary; }

Options Parse(int argc, char** argv) {
    Options o;
    o.utf8 = LocaleIsUtf8();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--library" && i + 1 < argc) o.library = argv[++i];
        else if (arg == "--test-connect") o.testConnect = true;
        else if (arg == "--utf8") o.utf8 = true;
        else if (arg == "--raw") o.utf8 = false;
        else if (arg == "--help" || arg == "-h") o.help = true;
        else o.bad = true;
    }
    if (o.library.empty()) o.library = DefaultLibrary();
    return o;
}

void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string GbkToUtf8(const std::string& gbk) {
    std::wstring wide = tolvar::platform::AnsiToWide(gbk);
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        unsigned long cp = static_cast<unsigned long>(wide[i]);
        // Windows' wide text is UTF-16: join a surrogate pair.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < wide.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(wide[++i]) - 0xDC00);
        }
        AppendUtf8(out, cp);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    if (options.help || options.bad) {
        std::fputs(kUsage, options.bad ? stderr : stdout);
        return options.bad ? 2 : 0;
    }
    tolvar::platform::LibraryLoad load = tolvar::platform::LoadSharedLibrary(options.library.c_str());
    tolvar::platform::LibraryHandle library = load.handle;
    if (!library) {
        std::fprintf(stderr, "tolvar-read: cannot load %s: %s\n", options.library.c_str(),
                     load.failure.c_str());
        return 2;
    }
    auto readCard = reinterpret_cast<ReadCardFn>(tolvar::platform::FindSymbol(library, "Tolvar_ReadCard"));
    auto testConnect = reinterpret_cast<TestConnectFn>(tolvar::platform::FindSymbol(library, "TestConnect"));
    if (!readCard || !testConnect) {
        std::fprintf(stderr, "tolvar-read: %s does not export Tolvar_ReadCard and TestConnect\n",
                     options.library.c_str());
        return 2;
    }

    int code = 0;
    if (options.testConnect) {
        code = testConnect();
        std::printf("TestConnect: %d\n", code);
    } else {
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE, '\0');
        code = readCard(buffer.data());
        std::string document(buffer.data());
        std::fputs((options.utf8 ? GbkToUtf8(document) : document).c_str(), stdout);
        std::printf("Tolvar_ReadCard: %d\n", code);
    }
    std::fflush(stdout);
    tolvar::platform::FreeSharedLibrary(library);
    return code == 0 ? 0 : 1;
}
