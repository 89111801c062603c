// tolvar-read: a command-line host for field diagnostics. It loads the
// library by path, as a host does, runs one card read or the reader presence
// test, or diagnoses what the library would meet on this workstation.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "platform/inspect.h"
#include "platform/platform.h"
#include "tolvar_reader.h"
#include "tools/console_text.h"
#include "tools/diagnosis.h"

namespace {

using tolvar::tools::Level;
using tolvar::tools::Shown;
namespace platform = tolvar::platform;

constexpr char kUsage[] =
    "usage: tolvar-read [--library PATH] [--test-connect] [--utf8 | --raw]\n"
    "       tolvar-read --diagnose [--library PATH] [--json] [--read] [--utf8 | --raw]\n"
    "       tolvar-read --version [--library PATH]\n"
    "\n"
    "Loads the Tolvar reader library and runs one card read (the default) or\n"
    "the reader presence test, then prints what the library printed, the result\n"
    "document and the code.\n"
    "\n"
    "  --library PATH  the library to load (default: libtolvar_reader.so.1 in\n"
    "                  the install's library folder; tolvar_reader.dll beside it\n"
    "                  on Windows); a relative PATH is taken from the current folder\n"
    "  --test-connect  run TestConnect instead of a card read\n"
    "  --diagnose      tell, one finding a line (ok, warn, fail), what the library\n"
    "                  would meet: its configuration, each driver slot, the HSM\n"
    "                  service, the uncommon-character list; reads no card\n"
    "  --read          with --diagnose: then one card read and TestConnect\n"
    "  --json          with --diagnose: the findings as one UTF-8 JSON document\n"
    "  --utf8          show the library's GBK text converted to UTF-8\n"
    "  --raw           show the library's GBK bytes as they are\n"
    "                  (default: UTF-8 when the console is, else raw)\n"
    "  --version       this program's version and the library file's\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 when the call returned 0 (--diagnose: when nothing would make\n"
    "a card read fail), 1 otherwise, 2 when the library could not be loaded or\n"
    "the arguments are wrong.\n"
    "Set TOLVAR_TRACE=1 to see why a reader-driver library did not load.\n";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoLibrary = 2;

using ReadCardFn = int(TOLVAR_CALL*)(char*);
using TestConnectFn = int(TOLVAR_CALL*)();

struct Options {
    std::string library;
    bool testConnect = false;
    bool diagnose = false;
    bool read = false;
    bool json = false;
    bool version = false;
    bool utf8 = false;
    bool help = false;
    bool bad = false;
};

// Where an installed tree keeps the library, from this program's folder: the
// build gives the way from the install's bin folder to its lib folder and the
// runtime file's name (the SONAME), which a runtime-only install also has.
#if defined(_WIN32)
constexpr char kDefaultLibrary[] = "tolvar_reader.dll";
#else
constexpr char kDefaultLibrary[] = TOLVAR_DEFAULT_LIBRARY;
#endif

// From the program's real file, not argv[0]: started by name from PATH, the
// program has no folder in argv[0]. Each leading "../" of the way to the
// library climbs out of the program's folder here, so that the library
// (which does not resolve its own path) names its files as they lie:
// PREFIX/lib/hsmconfig.ini, not PREFIX/bin/../lib/hsmconfig.ini.
std::string DefaultLibrary() {
    std::string folder = platform::ExecutablePath();
    folder.erase(folder.rfind(platform::kDirectorySeparator) + 1);  // npos + 1 == 0: no folder
    std::string way = kDefaultLibrary;
    const std::string up = std::string("..") + platform::kDirectorySeparator;
    while (way.compare(0, up.size(), up) == 0 && folder.size() > 1) {
        std::string::size_type parent = folder.rfind(platform::kDirectorySeparator, folder.size() - 2);
        if (parent == std::string::npos) break;
        folder.erase(parent + 1);
        way.erase(0, up.size());
    }
    return folder + way;
}

Options Parse(int argc, char** argv) {
    Options o;
    o.utf8 = platform::ConsoleIsUtf8();
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--library" && i + 1 < args.size()) o.library = args[++i];
        else if (arg == "--test-connect") o.testConnect = true;
        else if (arg == "--diagnose") o.diagnose = true;
        else if (arg == "--read") o.read = true;
        else if (arg == "--json") o.json = true;
        else if (arg == "--version") o.version = true;
        else if (arg == "--utf8") o.utf8 = true;
        else if (arg == "--raw") o.utf8 = false;
        else if (arg == "--help" || arg == "-h") o.help = true;
        else o.bad = true;
    }
    if ((o.read || o.json) && !o.diagnose) o.bad = true;
    o.library = o.library.empty() ? DefaultLibrary() : platform::AbsolutePath(o.library);
    return o;
}

void Write(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// One call of the library, with what it printed meanwhile.
struct Call {
    int code = 0;
    std::string document;  // GBK, with its line feed
    platform::CapturedConsole console;
};

class Library {
public:
    explicit Library(const platform::LibraryLoad& load)
        : readCard_(reinterpret_cast<ReadCardFn>(platform::FindSymbol(load.handle, "Tolvar_ReadCard"))),
          testConnect_(reinterpret_cast<TestConnectFn>(platform::FindSymbol(load.handle, "TestConnect"))) {}
    bool ok() const { return readCard_ && testConnect_; }

    // With capture, what the library prints is kept in the Call instead of
    // going out as it writes it.
    Call ReadCard(bool capture) const {
        Call call;
        std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE, '\0');
        Run(call, capture, [&] { call.code = readCard_(buffer.data()); });
        call.document = buffer.data();
        return call;
    }
    Call TestConnect(bool capture) const {
        Call call;
        Run(call, capture, [&] { call.code = testConnect_(); });
        return call;
    }

private:
    template <typename Body>
    static void Run(Call& call, bool capture, Body body) {
        if (capture) call.console = platform::CaptureConsole(body);
        else body();
    }

    ReadCardFn readCard_;
    TestConnectFn testConnect_;
};

// What the library printed, shown as the console shows text.
void ShowConsole(const platform::CapturedConsole& console, bool utf8) {
    Write(stdout, Shown(console.out, utf8));
    std::fflush(stdout);
    Write(stderr, Shown(console.err, utf8));
    // Windows' run time buffers standard error that is not a console.
    std::fflush(stderr);
}

int RunVersion(const Options& options) {
    std::printf("tolvar-read %s\n", TOLVAR_VERSION);
    platform::LibraryLoad load = platform::LoadLibraryAt(options.library);
    if (!load.handle) {
        std::printf("library %s: %s\n", options.library.c_str(), load.systemReason.c_str());
        return kExitNoLibrary;
    }
    std::printf("library %s: %s\n", options.library.c_str(), platform::LibraryVersionText(options.library).c_str());
    platform::FreeSharedLibrary(load.handle);
    return kExitOk;
}

int RunCall(const Options& options, const Library& library) {
    // Raw output needs no capture: the library's lines go out as it writes them.
    Call call = options.testConnect ? library.TestConnect(options.utf8) : library.ReadCard(options.utf8);
    ShowConsole(call.console, options.utf8);
    if (options.testConnect) {
        std::printf("TestConnect: %d\n", call.code);
    } else {
        Write(stdout, Shown(call.document, options.utf8));
        std::printf("Tolvar_ReadCard: %d\n", call.code);
    }
    std::fflush(stdout);
    return call.code == 0 ? kExitOk : kExitFailed;
}

const char* LevelWord(Level level) {
    switch (level) {
        case Level::Ok: return "ok";
        case Level::Warn: return "warn";
        case Level::Fail: break;
    }
    return "fail";
}

Json::Value LinesOf(const std::string& gbk) {
    Json::Value lines(Json::arrayValue);
    std::string::size_type start = 0;
    while (start < gbk.size()) {
        std::string::size_type end = gbk.find('\n', start);
        if (end == std::string::npos) end = gbk.size();
        std::string line = gbk.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.append(tolvar::tools::GbkToUtf8(line));
        start = end + 1;
    }
    return lines;
}

Json::Value CallDocument(const char* name, const Call& call, bool withDocument) {
    Json::Value value;
    value["call"] = name;
    value["code"] = call.code;
    value["stdout"] = LinesOf(call.console.out);
    value["stderr"] = LinesOf(call.console.err);
    if (withDocument) value["document"] = tolvar::tools::GbkToUtf8(call.document.substr(0, call.document.find('\n')));
    return value;
}

// What only a call shows: the library's trace lines of driver entry points
// built with the wrong convention or arguments, one finding each.
void AddCallFindings(const Call& call, tolvar::tools::Diagnosis& diagnosis) {
    static constexpr char kTracePrefix[] = "tolvar: ";
    static constexpr char kWrongConvention[] = "built as __cdecl";
    static constexpr char kWrongArguments[] = "bytes of arguments off the stack";
    std::string::size_type start = 0;
    while (start < call.console.err.size()) {
        std::string::size_type end = call.console.err.find('\n', start);
        if (end == std::string::npos) end = call.console.err.size();
        std::string line = call.console.err.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(kTracePrefix, 0) == 0 && (line.find(kWrongConvention) != std::string::npos ||
                                                 line.find(kWrongArguments) != std::string::npos))
            diagnosis.findings.push_back(
                {Level::Warn, "driver",
                 line.substr(sizeof kTracePrefix - 1) + ": the library keeps its stack, the vendor should fix it"});
        start = end + 1;
    }
}

int RunDiagnosis(const Options& options, const platform::LibraryLoad& load) {
    tolvar::tools::Diagnosis diagnosis = tolvar::tools::Diagnose(options.library, load);
    std::vector<Call> calls;
    if (diagnosis.libraryLoaded && options.read) {
        // The library's trace tells what only a call shows (unless the user
        // turned it off).
        if (!std::getenv("TOLVAR_TRACE")) platform::SetEnvironmentValue("TOLVAR_TRACE", "1");
        Library library(load);
        calls.push_back(library.ReadCard(true));
        calls.push_back(library.TestConnect(true));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const char* name = i == 0 ? "Tolvar_ReadCard" : "TestConnect";
            diagnosis.findings.push_back({calls[i].code == 0 ? Level::Ok : Level::Fail, "read",
                                          std::string(name) + ": " + std::to_string(calls[i].code)});
        }
        AddCallFindings(calls[0], diagnosis);
    }
    const int status = !diagnosis.libraryLoaded        ? kExitNoLibrary
                       : tolvar::tools::AnyFailure(diagnosis) ? kExitFailed
                                                              : kExitOk;
    if (options.json) {
        Json::Value document;
        document["library"] = tolvar::tools::GbkToUtf8(options.library);
        document["status"] = status;
        if (diagnosis.libraryLoaded) document["predictedCode"] = diagnosis.predictedCode;
        Json::Value& findings = document["findings"] = Json::Value(Json::arrayValue);
        for (const tolvar::tools::Finding& f : diagnosis.findings) {
            Json::Value finding;
            finding["level"] = LevelWord(f.level);
            finding["topic"] = f.topic;
            finding["text"] = tolvar::tools::GbkToUtf8(f.text);
            findings.append(finding);
        }
        Json::Value& read = document["read"] = Json::Value(Json::arrayValue);
        for (std::size_t i = 0; i < calls.size(); ++i)
            read.append(CallDocument(i == 0 ? "Tolvar_ReadCard" : "TestConnect", calls[i], i == 0));
        Json::StreamWriterBuilder builder;
        builder["emitUTF8"] = true;
        builder["indentation"] = "  ";
        Write(stdout, Json::writeString(builder, document) + "\n");
        return status;
    }
    for (const tolvar::tools::Finding& f : diagnosis.findings) {
        std::string word = LevelWord(f.level);
        word.resize(5, ' ');
        Write(stdout, word + Shown(f.text, options.utf8) + "\n");
    }
    // Then what each call printed, and the card read's document.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const bool printed = !calls[i].console.out.empty() || !calls[i].console.err.empty();
        if (i > 0 && !printed) continue;
        std::printf("-- %s\n", i == 0 ? "Tolvar_ReadCard" : "TestConnect");
        std::fflush(stdout);
        ShowConsole(calls[i].console, options.utf8);
        if (i == 0) Write(stdout, Shown(calls[i].document, options.utf8));
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    if (options.help || options.bad) {
        std::fputs(kUsage, options.bad ? stderr : stdout);
        return options.bad ? kExitNoLibrary : kExitOk;
    }
    if (options.version) return RunVersion(options);

    platform::LibraryLoad load = platform::LoadLibraryAt(options.library);
    int status = kExitNoLibrary;
    if (options.diagnose) {
        status = RunDiagnosis(options, load);
    } else if (!load.handle) {
        std::fprintf(stderr, "tolvar-read: cannot load %s\n", load.reason.c_str());
    } else if (Library library(load); !library.ok()) {
        std::fprintf(stderr, "tolvar-read: %s does not export Tolvar_ReadCard and TestConnect\n",
                     options.library.c_str());
    } else {
        status = RunCall(options, library);
    }
    if (load.handle) platform::FreeSharedLibrary(load.handle);
    return status;
}
