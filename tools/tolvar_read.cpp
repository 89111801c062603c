// tolvar-read: a command-line host for field diagnostics. It loads the
// library by path, as a host does, runs one card read or the reader presence
// test, or diagnoses what the library would meet on this workstation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "drivers/reader_driver.h"
#include "json/uncommon_character_store.h"
#include "json/uncommon_characters.h"
#include "platform/platform.h"
#include "text/gbk_backslash_characters.h"
#include "tolvar_reader.h"
#include "tools/console_text.h"
#include "tools/diagnosis.h"
#include "tools/os/inspection.h"
#include "tools/os/path_folder.h"
#include "trace/trace.h"

namespace {

using tolvar::tools::Level;
using tolvar::tools::Shown;
namespace platform = tolvar::platform;
namespace os = tolvar::tools::os;
namespace text = tolvar::text;

constexpr char kUsage[] =
    "usage: tolvar-read [--library PATH] [--test-connect] [--utf8 | --raw]\n"
    "       tolvar-read --diagnose [--library PATH] [--json] [--read] [--utf8 | --raw]\n"
    "       tolvar-read --version [--library PATH]\n"
    "       tolvar-read --install-uncommon-list | --remove-uncommon-list\n"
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
    "  --utf8          show the library's GBK text (the document, its standard\n"
    "                  output, the lines of its standard error that are not\n"
    "                  UTF-8 already) converted from code page 936 to UTF-8\n"
    "  --raw           show the library's GBK bytes as they are\n"
    "                  (default: UTF-8 when the console is, else raw)\n"
    "  --version       this program's version and the library file's\n"
    "  --install-uncommon-list\n"
    "                  put every GBK character whose second byte is 0x5C on the\n"
    "                  current user's uncommon-character list (for hosts that\n"
    "                  decode the document as GBK before they parse it)\n"
    "  --remove-uncommon-list\n"
    "                  remove the current user's uncommon-character list (for\n"
    "                  hosts that parse the document's bytes)\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 when the call returned 0 (--diagnose: when nothing would make\n"
    "a card read fail; the list options: when the list is as asked), 1 otherwise,\n"
    "2 when the library could not be loaded or the arguments are wrong.\n"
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
    bool installList = false;
    bool removeList = false;
    bool listAlone = true;  // a list option comes with no other
    bool bad = false;
    std::string conflict;  // two options that exclude each other, as the user gave them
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
    std::string folder = os::FolderOf(os::ExecutablePath());
    std::string way = kDefaultLibrary;
    const std::string up = std::string("..") + platform::kDirectorySeparator;
    while (way.compare(0, up.size(), up) == 0 && folder.size() > 1) {
        std::string parent = os::FolderOf(std::string_view(folder).substr(0, folder.size() - 1));
        if (parent.empty()) break;
        folder = std::move(parent);
        way.erase(0, up.size());
    }
    return folder + way;
}

// Pairs of options the synopsis keeps apart: given together, neither is
// taken over the other.
constexpr std::pair<const char*, const char*> kExclusiveOptions[] = {
    {"--utf8", "--raw"}, {"--test-connect", "--diagnose"}};

Options Parse(int argc, char** argv) {
    Options o;
    o.utf8 = os::ConsoleIsUtf8();
    const std::vector<std::string> args = os::ProgramArguments(argc, argv);
    std::vector<std::string> given;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        given.push_back(arg);
        if (arg == "--library" && i + 1 < args.size()) o.library = args[++i];
        else if (arg == "--test-connect") o.testConnect = true;
        else if (arg == "--diagnose") o.diagnose = true;
        else if (arg == "--read") o.read = true;
        else if (arg == "--json") o.json = true;
        else if (arg == "--version") o.version = true;
        else if (arg == "--utf8") o.utf8 = true;
        else if (arg == "--raw") o.utf8 = false;
        else if (arg == "--help" || arg == "-h") o.help = true;
        else if (arg == "--install-uncommon-list") o.installList = true;
        else if (arg == "--remove-uncommon-list") o.removeList = true;
        else o.bad = true;
    }
    auto gave = [&](const char* option) { return std::find(given.begin(), given.end(), option) != given.end(); };
    for (const auto& [first, second] : kExclusiveOptions)
        if (o.conflict.empty() && gave(first) && gave(second)) o.conflict = std::string(first) + " and " + second;
    if (!o.conflict.empty()) o.bad = true;
    if ((o.read || o.json) && !o.diagnose) o.bad = true;
    // A list option stands alone: it changes the user's store and reads no card.
    if ((o.installList || o.removeList) &&
        (o.installList + o.removeList + o.diagnose + o.testConnect + o.version + !o.library.empty() > 1))
        o.listAlone = false;
    o.library = o.library.empty() ? DefaultLibrary() : os::AbsolutePath(o.library);
    return o;
}

void Write(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// One call of the library, with what it printed meanwhile.
struct Call {
    int code = 0;
    std::string document;  // GBK, with its line feed
    os::CapturedConsole console;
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
        if (capture) call.console = os::CaptureConsole(body);
        else body();
    }

    ReadCardFn readCard_;
    TestConnectFn testConnect_;
};

// What the library printed, shown as the console shows text: its standard
// output is GBK; of its standard error the SOAP run time's fault reports
// are UTF-8 already, the trace lines in the ANSI code page.
void ShowConsole(const os::CapturedConsole& console, bool utf8) {
    Write(stdout, Shown(console.out, utf8));
    std::fflush(stdout);
    Write(stderr, tolvar::tools::ShownError(console.err, utf8));
    // Windows' run time buffers standard error that is not a console.
    std::fflush(stderr);
}

int RunVersion(const Options& options) {
    std::printf("tolvar-read %s\n", TOLVAR_VERSION);
    platform::LibraryLoad load = os::LoadLibraryAt(options.library);
    if (!load.handle) {
        std::printf("library %s: %s\n", options.library.c_str(), load.systemReason.c_str());
        return kExitNoLibrary;
    }
    std::printf("library %s: %s\n", options.library.c_str(), os::LibraryVersionText(options.library).c_str());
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

// --- the uncommon-character list ---------------------------------------------

std::size_t ListedBackslashCharacters() {
    return tolvar::json::CountBackslashCharacters(tolvar::json::ReadUncommonCharacterList());
}

int ListFailure(const std::string& what) {
    Write(stderr, "tolvar-read: " + what + "\n");
    return kExitFailed;
}

// Writes the complete list, then reads it back as the library will: on
// Windows a code page other than 936 makes the library take it as absent.
int RunInstallList() {
    const std::size_t all = std::size(text::kGbkBackslashCharacters);
    const std::string where = tolvar::json::UncommonCharacterListLocation();
    const std::size_t before = ListedBackslashCharacters();
    os::StoreChange change = os::WriteUncommonCharacterList(tolvar::json::UncommonCharacterListPlace(),
                                                                        text::CompleteBackslashCharacterList());
    if (!change.ok) return ListFailure("cannot write the uncommon-character list: " + change.reason);
    const std::size_t held = ListedBackslashCharacters();
    if (held != all) {
        return ListFailure("wrote the uncommon-character list " + where + ", but the library reads " +
                           std::to_string(held) + " of its " + std::to_string(all) +
                           " characters (on Windows the ANSI code page must be 936)");
    }
    Write(stdout, "tolvar-read: wrote the " + std::to_string(all) +
                      " GBK characters whose second byte is 0x5C to the uncommon-character list " + where +
                      (change.wasThere ? " (it held " + std::to_string(before) + " of them)" : std::string()) +
                      ": right for hosts that decode the document as GBK before they parse it\n");
    return kExitOk;
}

int RunRemoveList() {
    const std::string where = tolvar::json::UncommonCharacterListLocation();
    const std::size_t before = ListedBackslashCharacters();
    os::StoreChange change = os::RemoveUncommonCharacterList(tolvar::json::UncommonCharacterListPlace());
    if (!change.ok) return ListFailure("cannot remove the uncommon-character list: " + change.reason);
    if (!change.wasThere) {
        Write(stdout, "tolvar-read: there is no uncommon-character list " + where + ": nothing removed\n");
    } else {
        Write(stdout, "tolvar-read: removed the uncommon-character list " + where + " (it held " +
                          std::to_string(before) + " GBK characters whose second byte is 0x5C)" +
                          ": right for hosts that parse the document's bytes\n");
    }
    return kExitOk;
}

const char* LevelWord(Level level) {
    switch (level) {
        case Level::Ok: return "ok";
        case Level::Warn: return "warn";
        case Level::Fail: break;
    }
    return "fail";
}

// The lines of a stream, each made UTF-8 by `toUtf8`.
Json::Value LinesOf(const std::string& text, std::string (*toUtf8)(std::string_view)) {
    Json::Value lines(Json::arrayValue);
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.append(toUtf8(line));
        start = end + 1;
    }
    return lines;
}

Json::Value CallDocument(const char* name, const Call& call, bool withDocument) {
    Json::Value value;
    value["call"] = name;
    value["code"] = call.code;
    value["stdout"] = LinesOf(call.console.out, tolvar::tools::GbkToUtf8);
    value["stderr"] = LinesOf(call.console.err, tolvar::tools::ErrorLineAsUtf8);
    if (withDocument) value["document"] = tolvar::tools::GbkToUtf8(call.document.substr(0, call.document.find('\n')));
    return value;
}

// What only a call shows: the library's trace lines of driver entry points
// built with the wrong convention or arguments, one finding each.
void AddCallFindings(const Call& call, tolvar::tools::Diagnosis& diagnosis) {
    using tolvar::trace::kTracePrefix;
    using tolvar::drivers::kBuiltCdeclTrace;
    using tolvar::drivers::kOtherArgumentsTrace;
    std::string::size_type start = 0;
    while (start < call.console.err.size()) {
        std::string::size_type end = call.console.err.find('\n', start);
        if (end == std::string::npos) end = call.console.err.size();
        std::string line = call.console.err.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(kTracePrefix, 0) == 0 && (line.find(kBuiltCdeclTrace) != std::string::npos ||
                                                 line.find(kOtherArgumentsTrace) != std::string::npos))
            diagnosis.findings.push_back(
                {Level::Warn, "driver",
                 line.substr(sizeof kTracePrefix - 1) + ": the library keeps its stack, the vendor should fix it"});
        start = end + 1;
    }
}

// TestConnect probes from slot 1 whatever search says: its answer tells of
// the readers, not of the card read, and fails no diagnosis.
tolvar::tools::Finding TestConnectFinding(int code) {
    std::string text = "TestConnect: " + std::to_string(code);
    if (code == TOLVAR_E_DRIVER_LOAD)
        text += ": its probe runs from slot 1 whatever search says and ends at the first slot whose driver does "
                "not load; a card read goes by search (the Tolvar_ReadCard finding)";
    else if (code == TOLVAR_E_NO_READER)
        text += ": no slot's reader answered";
    return {code == 0 ? Level::Ok : Level::Warn, "read", text};
}

int RunDiagnosis(const Options& options, const platform::LibraryLoad& load) {
    tolvar::tools::Diagnosis diagnosis = tolvar::tools::Diagnose(options.library, load);
    std::vector<Call> calls;
    if (diagnosis.libraryLoaded && options.read) {
        // The library's trace tells what only a call shows (unless the user
        // turned it off).
        if (!std::getenv("TOLVAR_TRACE")) os::SetEnvironmentValue("TOLVAR_TRACE", "1");
        Library library(load);
        calls.push_back(library.ReadCard(true));
        calls.push_back(library.TestConnect(true));
        diagnosis.findings.push_back({calls[0].code == 0 ? Level::Ok : Level::Fail, "read",
                                      "Tolvar_ReadCard: " + std::to_string(calls[0].code)});
        diagnosis.findings.push_back(TestConnectFinding(calls[1].code));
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
    if (!options.listAlone) {
        std::fputs("tolvar-read: --install-uncommon-list and --remove-uncommon-list take no other option\n", stderr);
        return kExitNoLibrary;
    }
    if (!options.conflict.empty())
        std::fprintf(stderr, "tolvar-read: %s exclude each other\n", options.conflict.c_str());
    if (options.help || options.bad) {
        std::fputs(kUsage, options.bad ? stderr : stdout);
        return options.bad ? kExitNoLibrary : kExitOk;
    }
    if (options.version) return RunVersion(options);
    if (options.installList) return RunInstallList();
    if (options.removeList) return RunRemoveList();

    platform::LibraryLoad load = os::LoadLibraryAt(options.library);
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
