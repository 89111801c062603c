// tolvar-read --diagnose against staged workstations: for each situation that
// makes a card read fail or surprise, the finding line a technician sees and
// the exit status a script sees. The tool runs as a separate program on a
// folder with a copy of the real library, as in the field.
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "tls_peers.h"
#include "workstation.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun RunTool(const std::string& environment, const std::string& arguments) {
    std::string command = "env " + environment + " '" + TOLVAR_READ_TOOL + "' " + arguments + " 2>&1";
    ToolRun run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The variable a simulated driver reads its answers from names it as one;
// with another name in its place it stands for a vendor's driver (one that
// answers "no reader").
constexpr char kSimulatedDriverMark[] = "TOLVAR_SIM_DRIVERS";
constexpr char kVendorDriverMark[] = "TOLVAR_VND_DRIVERS";
static_assert(sizeof kSimulatedDriverMark == sizeof kVendorDriverMark);

void MakeVendorLike(const fs::path& driver) {
    std::string image = ReadFile(driver);
    for (std::size_t at; (at = image.find(kSimulatedDriverMark)) != std::string::npos;)
        image.replace(at, sizeof kSimulatedDriverMark - 1, kVendorDriverMark);
    fs::remove(driver);
    WriteFile(driver, image);
}

// A workstation with the four drivers, a direct-read configuration, an empty
// uncommon-character list and a closed HSM port: every finding is ok.
class Stage {
public:
    Stage() {
        ws.InstallDrivers({1, 2, 3, 4});
        ws.WriteConfig("0", "0");
        configHome = ws.dir() / "config-home";
        fs::create_directories(configHome);
    }
    std::string Library() const {
        return ((libraryFolder.empty() ? ws.dir() : libraryFolder) / Workstation::LibraryFileName()).string();
    }
    // Moves the library and its configuration, not the drivers, into a
    // folder of the workstation's.
    void LibraryIn(const std::string& folder) {
        libraryFolder = ws.dir() / folder;
        fs::create_directory(libraryFolder);
        for (const std::string& name : {Workstation::LibraryFileName(), std::string("hsmconfig.ini")})
            fs::copy_file(ws.dir() / name, libraryFolder / name);
    }
    void VendorLikeDrivers() {
        for (int slot = 1; slot <= 4; ++slot) MakeVendorLike(ws.dir() / DriverFileName(slot));
    }
    void UncommonCharacters(const std::string& utf8) {
        WriteFile(configHome / "Quillory" / "Jsoncpp" / "uncommon_character", utf8);
    }
    // Raw output unless `more` asks for UTF-8 (the two exclude each other).
    ToolRun Diagnose(const std::string& more = {}) {
        const char* output = more.find("--utf8") == std::string::npos ? "--raw " : "";
        // env's options (--chdir) come first.
        return RunTool(environment + " XDG_CONFIG_HOME='" + configHome.string() + "'",
                       "--diagnose " + std::string(output) + "--library '" + Library() + "' " + more);
    }

    Workstation ws;
    fs::path libraryFolder;  // where the library lies, when not in ws.dir()
    fs::path configHome;
    std::string environment;
    std::optional<LoopbackServer> service;
};

// A driver whose ELF header says it is of the other word size.
void OtherArchitectureDriver(Stage& s, int slot) {
    const fs::path driver = s.ws.dir() / DriverFileName(slot);
    std::string image = ReadFile(driver);
    constexpr std::size_t kElfClass = 4;
    image[kElfClass] = image[kElfClass] == '\x02' ? '\x01' : '\x02';
    fs::remove(driver);
    WriteFile(driver, image);
}

// Moves `file` into `folder` (made with `extra` permissions besides the
// owner's) and leaves a symbolic link to it in its place.
void LinkInto(const fs::path& file, const fs::path& folder, fs::perms extra) {
    fs::create_directory(folder);
    fs::permissions(folder, extra, fs::perm_options::add);
    fs::rename(file, folder / file.filename());
    fs::create_symlink(folder / file.filename(), file);
}

struct Case {
    const char* name;
    std::function<void(Stage&)> stage;
    const char* level;  // of the line to find: "ok", "warn" or "fail"
    std::string text;   // a part of that line
    int exitStatus;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kDriverDir = TOLVAR_SIM_DRIVER_DIR;

const Case kCases[] = {
    {"healthy workstation", [](Stage& s) { s.VendorLikeDrivers(); },
     "ok", "slot 4 SSCardDriver_MT3_Tolvar.so: beside the library, loads; "
           "exports iReadCardBas, iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2", 0},
    {"simulated driver beside the library", [](Stage&) {},
     "warn", "slot 4 SSCardDriver_MT3_Tolvar.so: beside the library, loads; exports iReadCardBas, "
             "iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2; a simulated driver, never to be left on a workstation", 0},
    // The read takes no other copy: the one the system's search finds is
    // named, to be copied beside the library.
    {"broken driver beside the library, another copy on LD_LIBRARY_PATH",
     [](Stage& s) {
         s.ws.RemoveDriver(2);
         WriteFile(s.ws.dir() / DriverFileName(2), "not a library");
         s.environment = "LD_LIBRARY_PATH='" + kDriverDir + "/full'";
     },
     "warn", "slot 2 SSCardDriver_DC_Tolvar.so: beside the library, does not load: ", 0},
    {"broken driver beside the library names the other copy",
     [](Stage& s) {
         s.ws.RemoveDriver(2);
         WriteFile(s.ws.dir() / DriverFileName(2), "not a library");
         s.environment = "LD_LIBRARY_PATH='" + kDriverDir + "/full'";
     },
     "warn", "; found in " + kDriverDir + "/full/: copy it beside the library; the probe ends -998 here", 0},
    {"search with a leading zero", [](Stage& s) { s.ws.WriteConfig("0", "02"); },
     "warn", "search=\"02\" is not a plain slot number: the read takes its leading digits and selects slot 2", 0},
    {"search with letters after the slot", [](Stage& s) { s.ws.WriteConfig("0", "2x"); },
     "warn", "search=\"2x\" is not a plain slot number: the read takes its leading digits and selects slot 2", 0},
    {"configuration in UTF-16 with a byte-order mark",
     [](Stage& s) {
         std::string text = "\xFF\xFE";
         for (char c : std::string("[Server]\r\nHSM=0\r\n[device]\r\nsearch=0\r\n")) text += std::string{c, '\0'};
         s.ws.WriteConfigText(text);
     },
     "warn", "hsmconfig.ini begins with a UTF-16LE byte-order mark: the reader converts it to GBK", 0},
    {"configuration with bytes that are no GBK",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\r\nHSM=0\r\nHostName=a\xD5 b\r\n[device]\r\nsearch=0\r\n"); },
     "warn", "hsmconfig.ini line 3 holds bytes that are neither ASCII nor GBK (0xD5 at byte 27)", 0},
    // The line as an editor counts it: a carriage return alone ends one too.
    {"configuration with bytes that are no GBK, CR-only line ends",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\rHSM=0\rHostName=a\xD5 b\r[device]\rsearch=0\r"); },
     "warn", "hsmconfig.ini line 3 holds bytes that are neither ASCII nor GBK (0xD5 at byte 25)", 0},
    {"configuration with bytes that are no GBK, mixed line ends",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\r\nHSM=0\rPort=1\n\nHostName=a\xD5 b\r\n[device]\r\nsearch=0\r\n"); },
     "warn", "hsmconfig.ini line 5 holds bytes that are neither ASCII nor GBK (0xD5 at byte 34)", 0},
    {"no configuration file", [](Stage& s) { fs::remove(s.ws.dir() / "hsmconfig.ini"); },
     "fail", "hsmconfig.ini: not found: every card read ends -999", 1},
    // It passes the library's existence test and every value reads as empty.
    {"configuration file is a directory",
     [](Stage& s) {
         fs::remove(s.ws.dir() / "hsmconfig.ini");
         fs::create_directory(s.ws.dir() / "hsmconfig.ini");
     },
     "fail", "search=\"\" reads as slot 0, not 1 to 4 (only the text \"0\" probes): every card read ends -998", 1},
    // A card read ends -999 before it touches a driver; TestConnect still probes.
    {"no configuration file and the first slot's driver missing",
     [](Stage& s) {
         fs::remove(s.ws.dir() / "hsmconfig.ini");
         s.ws.RemoveDriver(1);
     },
     "warn", "slot 1 SSCardDriver_MH_Tolvar.so: not found beside the library; TestConnect's probe ends -998 here", 1},
    {"first slot's driver missing", [](Stage& s) { s.ws.RemoveDriver(1); },
     "fail", "slot 1 SSCardDriver_MH_Tolvar.so: not found beside the library; every card read ends -998", 1},
    {"a later slot's driver missing", [](Stage& s) { s.ws.RemoveDriver(3); },
     "warn", "slot 3 SSCardDriver_SJ_Tolvar.so: not found beside the library; "
             "the probe ends -998 here when no earlier slot's reader answers", 0},
    {"driver in the wrong folder",
     [](Stage& s) {
         fs::create_directories(s.ws.dir() / "drivers");
         fs::rename(s.ws.dir() / DriverFileName(1), s.ws.dir() / "drivers" / DriverFileName(1));
     },
     "fail", "slot 1 SSCardDriver_MH_Tolvar.so: not found beside the library", 1},
    // A workstation that relied on the system's search: the read no longer
    // takes that copy, and the finding says where it is.
    {"driver on LD_LIBRARY_PATH only",
     [](Stage& s) {
         s.ws.RemoveDriver(1);
         s.environment = "LD_LIBRARY_PATH='/nowhere:" + kDriverDir + "/full'";
     },
     "fail", "slot 1 SSCardDriver_MH_Tolvar.so: not found beside the library; found in " + kDriverDir +
                 "/full/: copy it beside the library; every card read ends -998", 1},
    {"selected driver on LD_LIBRARY_PATH only",
     [](Stage& s) {
         s.ws.WriteConfig("0", "2");
         s.ws.RemoveDriver(2);
         s.environment = "LD_LIBRARY_PATH='" + kDriverDir + "/full'";
     },
     "fail", "slot 2 SSCardDriver_DC_Tolvar.so: not found beside the library (selected by search); found in " +
                 kDriverDir + "/full/: copy it beside the library; every card read ends -998", 1},
    // LD_LIBRARY_PATH's empty entry is the current folder.
    {"driver in the current folder, found through an empty LD_LIBRARY_PATH entry",
     [](Stage& s) {
         s.ws.RemoveDriver(3);
         const fs::path current = s.ws.dir() / "current";
         fs::create_directories(current);
         fs::copy_file(kDriverDir + "/full/" + DriverFileName(3), current / DriverFileName(3));
         s.environment = "--chdir='" + current.string() + "' LD_LIBRARY_PATH=':/nowhere'";
     },
     "warn", "/current/: copy it beside the library; the probe ends -998 here", 0},
    // The copy found is not loaded, so not told whether it would load.
    {"driver on LD_LIBRARY_PATH only that would not load",
     [](Stage& s) {
         s.ws.RemoveDriver(2);
         const fs::path system = s.ws.dir() / "system";
         fs::create_directories(system);
         fs::copy_file(TOLVAR_NEEDS_DEPENDENCY_DRIVER, system / DriverFileName(2));
         s.environment = "LD_LIBRARY_PATH='" + system.string() + "'";
     },
     "warn", "/system/: copy it beside the library; the probe ends -998 here", 0},
    {"not a reader driver", [](Stage& s) { s.ws.InstallDrivers({1}, "not-a-driver"); },
     "fail", "slot 1 SSCardDriver_MH_Tolvar.so: beside the library, loads; exports iReadCardBas_HSM_Step1, "
             "iReadCardBas_HSM_Step2; lacks iReadCardBas: not a reader driver; every card read ends -998", 1},
    {"driver needing a library that is not installed",
     [](Stage& s) {
         fs::copy_file(TOLVAR_NEEDS_DEPENDENCY_DRIVER, s.ws.dir() / DriverFileName(1),
                       fs::copy_options::overwrite_existing);
     },
     "fail", "slot 1 SSCardDriver_MH_Tolvar.so: beside the library, does not load: "
             "libtolvar_test_missing_dependency.so: cannot open shared object file", 1},
    {"selected slot's driver missing",
     [](Stage& s) {
         s.ws.WriteConfig("0", "2");
         s.ws.RemoveDriver(2);
     },
     "fail", "slot 2 SSCardDriver_DC_Tolvar.so: not found beside the library (selected by search); "
             "every card read ends -998", 1},
    {"another slot than the selected one missing",
     [](Stage& s) {
         s.ws.WriteConfig("0", "2");
         s.ws.RemoveDriver(1);
     },
     "warn", "(card reads do not use it: search selects another); TestConnect's probe ends -998 here", 0},
    {"HSM neither 0 nor 1", [](Stage& s) { s.ws.WriteConfig("2", "0"); },
     "fail", "HSM=\"2\" is neither \"0\" nor \"1\": a card read ends -996 once a driver has answered; "
             "with no reader attached it ends -997 first", 1},
    {"HSM neither 0 nor 1 with a slot selected", [](Stage& s) { s.ws.WriteConfig("2", "3"); },
     "fail", "HSM=\"2\" is neither \"0\" nor \"1\": a card read ends -996 once a driver has answered", 1},
    {"HSM empty", [](Stage& s) { s.ws.WriteConfigText("[Server]\n[device]\nsearch=0\n"); },
     "fail", "HSM=\"\" is neither", 1},
    {"search outside 0 to 4", [](Stage& s) { s.ws.WriteConfig("0", "5"); },
     "fail", "search=\"5\" reads as slot 5, not 1 to 4 (only the text \"0\" probes): every card read ends -998; "
             "write search=0 to probe, or the slot number, 1 to 4", 1},
    {"search not a number", [](Stage& s) { s.ws.WriteConfig("0", "x"); },
     "fail", "search=\"x\" reads as slot 0", 1},
    // One rule for every text but "0": its leading digits.
    {"search 00", [](Stage& s) { s.ws.WriteConfig("0", "00"); },
     "fail", "search=\"00\" reads as slot 0, not 1 to 4 (only the text \"0\" probes): every card read ends -998", 1},
    {"search 02", [](Stage& s) { s.ws.WriteConfig("0", "02"); },
     "warn", "search=\"02\" is not a plain slot number: the read takes its leading digits and selects slot 2; "
             "write search=2", 0},
    // The vendor's driver alone, in slot 2, under the sample's search=0: the fix is one line.
    {"only slot 2's driver, probing",
     [](Stage& s) {
         for (int slot : {1, 3, 4}) s.ws.RemoveDriver(slot);
     },
     "fail", "slot 1 SSCardDriver_MH_Tolvar.so: not found beside the library; "
             "every card read ends -998 while search is \"0\": set search=2 to read with slot 2's driver", 1},
    {"slot 1's driver of the other word size",
     [](Stage& s) { OtherArchitectureDriver(s, 1); },
     "fail", "wrong ELF class: ELFCLASS32: built for the other word size (a 32-bit driver on a 64-bit system, or the "
             "reverse)", 1},
    // The Debian package's link to /etc/tolvar, its target deleted: a listing still shows the link.
    {"configuration link whose target is gone",
     [](Stage& s) {
         fs::remove(s.ws.dir() / "hsmconfig.ini");
         fs::create_symlink(s.ws.dir() / "etc" / "hsmconfig.ini", s.ws.dir() / "hsmconfig.ini");
     },
     "fail", "/etc/hsmconfig.ini, which does not exist: every card read ends -999; put the sample back", 1},
    {"search with a blank before the slot", [](Stage& s) { s.ws.WriteConfigText("[device]\nsearch=\" 2\"\n[Server]\nHSM=0\n"); },
     "warn", "search=\" 2\" is not a plain slot number: the read takes its leading digits and selects slot 2", 0},
    // The service call takes no port that is not all digits.
    {"Port not a number with HSM 1",
     [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1", "90o6"); },
     "fail", "Port=\"90o6\" is not a port number (1 to 65535)", 1},
    // 65536 above a listening port would reach it if cut to 16 bits: the
    // service finding must not say that a connection opens there.
    {"Port past 65535 with a service at its 16 bits",
     [](Stage& s) {
         s.service.emplace(std::vector<Handler>{CloseAtOnce()});
         std::string port = s.service->Endpoint().substr(std::string("http://127.0.0.1:").size());
         s.ws.WriteConfig("1", "0", "127.0.0.1", std::to_string(std::stoi(port) + 65536));
     },
     "fail", ": no TCP connection within 2 s (not a port number (1 to 65535): no connection tried)", 1},
    // A ":" or "/" in the HostName leaves the endpoint without a port, however
    // plain the Port: the HostName is at fault, not the Port.
    {"HostName with a port of its own",
     [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1:9006", "9006"); },
     "fail", "HostName=\"127.0.0.1:9006\" holds a \":\": the endpoint names no port the service call takes", 1},
    {"HostName with a path",
     [](Stage& s) { s.ws.WriteConfig("1", "0", "hsm.test/svc", "9006"); },
     "fail", "HostName=\"hsm.test/svc\" holds a \"/\": the endpoint names no port the service call takes", 1},
    {"plain Port after a HostName with a port of its own",
     [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1:9006", "9006"); },
     "ok", "Port=\"9006\"", 1},
    // The SOAP layer takes blanks in an endpoint for separators between
    // endpoints: the request goes to "http://127.0.0.1:PORT", path "/".
    {"comment after the Port with HSM 1",
     [](Stage& s) {
         s.service.emplace(std::vector<Handler>{CloseAtOnce()});
         std::string port = s.service->Endpoint().substr(std::string("http://127.0.0.1:").size());
         port = port.substr(0, port.find('/'));
         s.ws.WriteConfig("1", "0", "127.0.0.1", port + " ; the HSM port");
     },
     "fail", " ; the HSM port/WebServiceTz/services/callBusiness holds a blank: the service call takes it for "
             "several endpoints, none of them this one", 1},
    // The address before the blank opens a connection; the call never uses it.
    {"comment after the HostName with HSM 1",
     [](Stage& s) {
         s.service.emplace(std::vector<Handler>{CloseAtOnce()});
         std::string port = s.service->Endpoint().substr(std::string("http://127.0.0.1:").size());
         s.ws.WriteConfig("1", "0", "127.0.0.1 ; the HSM", port.substr(0, port.find('/')));
     },
     "fail", "HSM service http://127.0.0.1 ; the HSM:", 1},
    {"Port out of range with HSM 1", [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1", "99999"); },
     "fail", "Port=\"99999\" is not a port number (1 to 65535)", 1},
    // The ends of the range are ports: port 1, where nothing listens, is a
    // refused connection.
    {"Port 1 with HSM 1", [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1", "1"); },
     "ok", "Port=\"1\"", 1},
    {"HSM service at port 1", [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1", "1"); },
     "fail", "HSM service http://127.0.0.1:1/WebServiceTz/services/callBusiness: no TCP connection within 2 s "
             "(Connection refused", 1},
    {"Port 65535 with HSM 0", [](Stage& s) { s.ws.WriteConfig("0", "0", "127.0.0.1", "65535"); },
     "ok", "Port=\"65535\"", 0},
    {"Port empty with HSM 1", [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1", ""); },
     "fail", "Port is empty", 1},
    {"Port not a number with HSM 0", [](Stage& s) { s.ws.WriteConfig("0", "0", "127.0.0.1", "x"); },
     "warn", "Port=\"x\" is not a port number (1 to 65535) (unused while HSM is not \"1\")", 0},
    {"HostName empty with HSM 1", [](Stage& s) { s.ws.WriteConfig("1", "0", "", "9006"); },
     "fail", "HostName is empty: the HSM service cannot be reached", 1},
    // With no host the service call connects nowhere and ends -40001, not
    // with the code of a refused connection.
    {"HSM service endpoint without a host", [](Stage& s) { s.ws.WriteConfig("1", "0", "", "9006"); },
     "fail", "HSM service http://:9006/WebServiceTz/services/callBusiness: no connection tried: the endpoint names no host", 1},
    {"key misspelt with a blank inside",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\nHSM=0\nHost Name=h\nPort=1\n[device]\nsearch=0\n"); },
     "warn", "key \"Host Name\" in [Server] is not HostName to the reader: HostName reads as empty", 0},
    {"misspelt key beside the right one",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\nHSM=0\nHostName=h\nHostNam=old\nPort=1\n[device]\nsearch=0\n"); },
     "warn", "key \"HostNam\" in [Server] is not HostName to the reader and is not read", 0},
    {"key one letter off",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\nHSM=0\n[device]\nserch=0\n"); },
     "warn", "key \"serch\" in [device] is not search to the reader", 1},
    {"key misspelt with blanks and a dash",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\nHSM=0\nHost - Name=h\nPort=1\n[device]\nsearch=0\n"); },
     "warn", "key \"Host - Name\" in [Server] is not HostName to the reader: HostName reads as empty", 0},
    {"key with its last letter wrong",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\nHSM=0\n[device]\nsearcj=0\n"); },
     "warn", "key \"searcj\" in [device] is not search to the reader", 1},
    // The library reads such a file as empty (open fails with ELOOP): so does the diagnosis.
    {"configuration file a symbolic link to itself",
     [](Stage& s) {
         fs::remove(s.ws.dir() / "hsmconfig.ini");
         fs::create_symlink("hsmconfig.ini", s.ws.dir() / "hsmconfig.ini");
     },
     "fail", "HSM=\"\" is neither \"0\" nor \"1\"", 1},
    {"section misspelt",
     [](Stage& s) { s.ws.WriteConfigText("[Servr]\nHSM=0\n[device]\nsearch=0\n"); },
     "warn", "section [Servr] is not [Server] to the reader: its keys are not read", 1},
    {"comment after a value",
     [](Stage& s) { s.ws.WriteConfigText("[Server]\nHSM=0 ; direct read\n[device]\nsearch=0\n"); },
     "warn", "HSM=\"0 ; direct read\": a \";\" after a value is part of the value, not a comment", 1},
    {"second section of the same name",
     [](Stage& s) { s.ws.WriteConfigText("[device]\nsearch=0\n[Server]\n[server]\nHSM=0\n"); },
     "warn", "a second [server] section: the reader reads only the first", 1},
    {"list entries the pass cannot use",
     [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E|ab||\xE5\xBC\xA0\n"); },  // 昞|ab||张
     "warn", "entry \"ab\" is not used: longer than one character", 0},
    {"list entry with control bytes",
     [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E|a\tb\x01\x7F"); },
     "warn", "entry \"a\\x09b\\x01\\x7F\" is not used: longer than one character", 0},
    {"list entry of another second byte",
     [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E|\xE5\xBC\xA0"); },
     "warn", "entry \"\xD5\xC5\" is not used: not a character whose second byte is 0x5C", 0},
    // A blank is no control byte: it shows as itself.
    {"list entry with a blank", [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E|a b"); },
     "warn", "entry \"a b\" is not used: longer than one character", 0},
    {"list with an empty entry", [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E||\xE6\x98\x9E"); },
     "warn", "entry \"\" is not used: empty", 0},
    {"list counted", [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E||\xE6\x98\x9E"); },
     "ok", "/Quillory/Jsoncpp/uncommon_character: 2 entries", 0},
    // What the list means for each family of host: none of the characters
    // whose second byte is 0x5C, all of them (the shipped list), or some.
    {"list empty for hosts that parse bytes", [](Stage&) {}, "ok",
     "the list holds 0 of the 126 GBK characters whose second byte is 0x5C: right for hosts that parse the "
     "document's bytes (C, C++); a host that decodes it as GBK before it parses it", 0},
    {"list complete for hosts that decode GBK",
     [](Stage& s) { s.UncommonCharacters(ReadFile(TOLVAR_BACKSLASH_LIST_FILE)); }, "ok",
     "the list holds 126 of the 126 GBK characters whose second byte is 0x5C: right for hosts that decode the "
     "document as GBK before they parse it", 0},
    {"list partial for either family", [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E||\xE6\x98\x9E"); },
     "warn", "the list holds 1 of the 126 GBK characters whose second byte is 0x5C: a host that decodes the "
     "document as GBK first misreads a text holding one of the other 125", 0},
    {"HSM service endpoint open",
     [](Stage& s) {
         s.service.emplace(std::vector<Handler>{CloseAtOnce()});
         std::string port = s.service->Endpoint().substr(std::string("http://127.0.0.1:").size());
         s.ws.WriteConfig("1", "0", "127.0.0.1", port.substr(0, port.find('/')));
     },
     "ok", ": a TCP connection opens within 2 s", 0},
    {"HSM service endpoint closed",
     [](Stage& s) { s.ws.WriteConfig("1", "0", "127.0.0.1", std::to_string(UnusedPort())); },
     "fail", "no TCP connection within 2 s (Connection refused", 1},
    {"HSM service not asked with HSM 0", [](Stage& s) { s.ws.WriteConfig("0", "0", "127.0.0.1", "1"); },
     "ok", "HSM service: not used (HSM is not \"1\")", 0},
    {"driver without the HSM steps with HSM 1",
     [](Stage& s) {
         s.service.emplace(std::vector<Handler>{CloseAtOnce()});
         std::string port = s.service->Endpoint().substr(std::string("http://127.0.0.1:").size());
         s.ws.WriteConfig("1", "0", "127.0.0.1", port.substr(0, port.find('/')));
         s.ws.InstallDrivers({2}, "no-hsm-steps");
     },
     "warn", "lacks iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2; a read it hands to the HSM ends as a failed direct read", 0},
    // What another user can write runs inside the host or steers its reads.
    {"library folder writable by every user",
     [](Stage& s) { fs::permissions(s.ws.dir(), fs::perms::others_write, fs::perm_options::add); },
     "warn", "/ can be written by other users (writable by every user): they can put drivers and a "
             "hsmconfig.ini of their own beside the library", 0},
    {"configuration writable by its group",
     [](Stage& s) { fs::permissions(s.ws.dir() / "hsmconfig.ini", fs::perms::group_write, fs::perm_options::add); },
     "warn", "/./hsmconfig.ini can be written by other users (writable by its group): they can change where and "
             "how cards are read", 0},
    {"driver writable by every user",
     [](Stage& s) { fs::permissions(s.ws.dir() / DriverFileName(3), fs::perms::others_write, fs::perm_options::add); },
     "warn", "/SSCardDriver_SJ_Tolvar.so can be written by other users (writable by every user): what they write "
             "into it runs inside the host", 0},
    {"library writable by every user",
     [](Stage& s) { fs::permissions(s.Library(), fs::perms::others_write, fs::perm_options::add); },
     "warn", Workstation::LibraryFileName() + " can be written by other users (writable by every user): what they "
             "write into it runs inside the host", 0},
    // A link beside the library into a folder others can write: they can put
    // another file in the target's place.
    {"driver linked into a folder every user can write",
     [](Stage& s) { LinkInto(s.ws.dir() / DriverFileName(3), s.ws.dir() / "vendor", fs::perms::others_write); },
     "warn", "/SSCardDriver_SJ_Tolvar.so can be written by other users (it links into ", 0},
    {"configuration linked into a folder its group can write",
     [](Stage& s) { LinkInto(s.ws.dir() / "hsmconfig.ini", s.ws.dir() / "etc", fs::perms::group_write); },
     "warn", "/etc: writable by its group): they can change where and how cards are read", 0},
    {"driver linked into a folder no one else can write",
     [](Stage& s) {
         s.VendorLikeDrivers();
         LinkInto(s.ws.dir() / DriverFileName(3), s.ws.dir() / "vendor", fs::perms::none);
     },
     "ok", "slot 3 SSCardDriver_SJ_Tolvar.so: beside the library, loads", 0},
    // Read as missing, as the library does: no FIFO holds the diagnosis.
    {"configuration that is a FIFO",
     [](Stage& s) {
         fs::remove(s.ws.dir() / "hsmconfig.ini");
         ASSERT_EQ(mkfifo((s.ws.dir() / "hsmconfig.ini").c_str(), 0600), 0);
     },
     "fail", "hsmconfig.ini: not found: every card read ends -999", 1},
};

class Diagnose : public testing::TestWithParam<Case> {};

TEST_P(Diagnose, TellsTheFindingAndTheExitStatus) {
    const Case& c = GetParam();
    Stage stage;
    c.stage(stage);
    ToolRun run = stage.Diagnose();
    bool found = false;
    for (const std::string& line : Lines(run.output)) {
        std::string level = line.substr(0, line.find(' '));
        found = found || (level == c.level && line.find(c.text) != std::string::npos);
    }
    EXPECT_TRUE(found) << "no \"" << c.level << "\" line with: " << c.text << "\n" << run.output;
    EXPECT_EQ(run.status, c.exitStatus) << run.output;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Situations, Diagnose, testing::ValuesIn(kCases), CaseName);

// What is sound draws no finding: a key like none the reader knows gets no
// hint, and a repairable list entry no warning beside the one a bad entry
// draws.
TEST(DiagnoseOutput, WhatIsSoundDrawsNoWarning) {
    Stage stage;
    stage.ws.WriteConfigText("[Server]\nHSM=0\nColour=1\n[device]\nsearch=0\n");
    stage.UncommonCharacters("\xE6\x98\x9E|ab|\xE6\x98\x9E");  // 昞|ab|昞
    const ToolRun run = stage.Diagnose();
    EXPECT_EQ(run.output.find("Colour"), std::string::npos) << run.output;
    std::vector<std::string> entryWarnings;
    for (const std::string& line : Lines(run.output))
        if (line.rfind("warn", 0) == 0 && line.find(" entry ") != std::string::npos) entryWarnings.push_back(line);
    ASSERT_EQ(entryWarnings.size(), 1u) << run.output;
    EXPECT_NE(entryWarnings[0].find("entry \"ab\" is not used"), std::string::npos) << entryWarnings[0];
}

// --- the diagnosis predicts the read -------------------------------------
//
// Each workstation is diagnosed and then read for real (its simulated
// drivers answer "no reader"): the code the diagnosis predicts is the code
// the read ends with.

struct Workstation_ {
    const char* name;
    std::function<void(Stage&)> stage;
};

void PrintTo(const Workstation_& w, std::ostream* os) { *os << w.name; }


std::string Utf16Le(const std::string& ascii) {
    std::string text = "\xFF\xFE";
    for (char c : ascii) text += std::string{c, '\0'};
    return text;
}

std::string Utf16Be(const std::string& ascii) {
    std::string text = "\xFE\xFF";
    for (char c : ascii) text += std::string{'\0', c};
    return text;
}

const Workstation_ kWorkstations[] = {
    {"healthy, probing", [](Stage&) {}},
    {"healthy, slot 3 selected", [](Stage& s) { s.ws.WriteConfig("0", "3"); }},
    {"no configuration file", [](Stage& s) { fs::remove(s.ws.dir() / "hsmconfig.ini"); }},
    {"configuration file is a directory",
     [](Stage& s) {
         fs::remove(s.ws.dir() / "hsmconfig.ini");
         fs::create_directory(s.ws.dir() / "hsmconfig.ini");
     }},
    {"HSM bad, probing", [](Stage& s) { s.ws.WriteConfig("2", "0"); }},
    {"HSM bad, slot selected", [](Stage& s) { s.ws.WriteConfig("2", "2"); }},
    {"HSM bad and search out of range", [](Stage& s) { s.ws.WriteConfig("x", "5"); }},
    {"HSM bad and slot 1 missing", [](Stage& s) {
         s.ws.WriteConfig("2", "0");
         s.ws.RemoveDriver(1);
     }},
    {"HSM missing, slot selected", [](Stage& s) { s.ws.WriteConfigText("[Server]\r\n[device]\r\nsearch=1\r\n"); }},
    {"no [device] section", [](Stage& s) { s.ws.WriteConfigText("[Server]\r\nHSM=0\r\n"); }},
    {"search twice, the first read", [](Stage& s) {
         s.ws.WriteConfigText("[Server]\r\nHSM=0\r\n[device]\r\nsearch=7\r\nsearch=0\r\n");
     }},
    {"a second [device] section", [](Stage& s) {
         s.ws.WriteConfigText("[device]\r\n[Server]\r\nHSM=0\r\n[device]\r\nsearch=0\r\n");
     }},
    {"misspelt key", [](Stage& s) { s.ws.WriteConfigText("[Server]\r\nHSM=0\r\n[device]\r\nserch=0\r\n"); }},
    {"comment after the search value", [](Stage& s) {
         s.ws.WriteConfigText("[Server]\r\nHSM=0\r\n[device]\r\nsearch=0 ; probe\r\n");
     }},
    {"CR-only line ends", [](Stage& s) { s.ws.WriteConfigText("[Server]\rHSM=0\r[device]\rsearch=0\r"); }},
    {"UTF-16LE with BOM", [](Stage& s) { s.ws.WriteConfigText(Utf16Le("[Server]\r\nHSM=2\r\n[device]\r\nsearch=2\r\n")); }},
    {"UTF-16BE with BOM", [](Stage& s) { s.ws.WriteConfigText(Utf16Be("[Server]\r\nHSM=0\r\n[device]\r\nsearch=5\r\n")); }},
    {"Ctrl-Z after the last value", [](Stage& s) { s.ws.WriteConfigText("[Server]\r\nHSM=0\r\n[device]\r\nsearch=0\x1A"); }},
    {"NUL inside the HSM value", [](Stage& s) {
         s.ws.WriteConfigText(std::string("[Server]\r\nHSM=0\0x\r\n[device]\r\nsearch=2\r\n", 37));
     }},
    {"bare HSM line before HSM=0", [](Stage& s) {
         s.ws.WriteConfigText("[Server]\r\nHSM\r\nHSM=0\r\n[device]\r\nsearch=2\r\n");
     }},
    {"[device]] section", [](Stage& s) { s.ws.WriteConfigText("[Server]\r\nHSM=0\r\n[device]]\r\nsearch=0\r\n"); }},
    {"search with leading digits", [](Stage& s) { s.ws.WriteConfig("0", "2x"); }},
    {"search with a leading zero", [](Stage& s) { s.ws.WriteConfig("0", "02"); }},
    {"search out of range", [](Stage& s) { s.ws.WriteConfig("0", "9"); }},
    {"search not a number", [](Stage& s) { s.ws.WriteConfig("0", "x"); }},
    {"slot 1 missing, probing", [](Stage& s) { s.ws.RemoveDriver(1); }},
    {"slot 1 missing, search=2", [](Stage& s) {
         s.ws.WriteConfig("0", "2");
         s.ws.RemoveDriver(1);
     }},
    {"a later slot missing, probing", [](Stage& s) { s.ws.RemoveDriver(4); }},
    {"a folder named like a driver", [](Stage& s) {
         s.ws.RemoveDriver(2);
         fs::create_directory(s.ws.dir() / DriverFileName(2));
     }},
    {"a driver missing its entry point", [](Stage& s) { s.ws.InstallDrivers({3}, "not-a-driver"); }},
    {"the selected driver missing its entry point", [](Stage& s) {
         s.ws.WriteConfig("0", "3");
         s.ws.InstallDrivers({3}, "not-a-driver");
     }},
    {"a driver of the other architecture", [](Stage& s) { OtherArchitectureDriver(s, 1); }},
    {"a broken driver beside the library, another copy found", [](Stage& s) {
         s.ws.RemoveDriver(2);
         WriteFile(s.ws.dir() / DriverFileName(2), "not a library");
         s.environment = "LD_LIBRARY_PATH='" + kDriverDir + "/full'";
     }},
    {"slot 1 on LD_LIBRARY_PATH only", [](Stage& s) {
         s.ws.RemoveDriver(1);
         s.environment = "LD_LIBRARY_PATH='" + kDriverDir + "/full'";
     }},
    {"a list file with odd bytes", [](Stage& s) { s.UncommonCharacters("\xE6\x98\x9E|\xFF\xFE|\x01\n"); }},
    // The loader's message names the file's path, and a path may speak of
    // memory: the driver is still missing.
    {"drivers missing beside a library in a folder named for memory",
     [](Stage& s) { s.LibraryIn("out of memory, Cannot allocate memory"); }},
};

class Prediction : public testing::TestWithParam<Workstation_> {};

int CodeAfter(const std::string& output, const std::string& label) {
    const std::size_t at = output.rfind(label);
    return at == std::string::npos ? std::numeric_limits<int>::min() : std::atoi(output.c_str() + at + label.size());
}

TEST_P(Prediction, TheDiagnosisPredictsTheReadsCode) {
    Stage stage;
    GetParam().stage(stage);
    const std::string environment = "XDG_CONFIG_HOME='" + stage.configHome.string() + "' " + stage.environment;
    const std::string library = "--raw --library '" + stage.Library() + "'";
    const ToolRun diagnosis = RunTool(environment, "--diagnose --json " + library);
    const ToolRun read = RunTool(environment, library);
    const int predicted = CodeAfter(diagnosis.output, "\"predictedCode\" : ");
    const int code = CodeAfter(read.output, "Tolvar_ReadCard: ");
    ASSERT_NE(code, std::numeric_limits<int>::min()) << read.output;
    EXPECT_EQ(predicted, code) << diagnosis.output << read.output;
}

std::string WorkstationName(const testing::TestParamInfo<Workstation_>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Workstations, Prediction, testing::ValuesIn(kWorkstations), WorkstationName);

// --- drivers only from the library's folder ---------------------------------
//
// A library of slot 1's driver name planted where the system's search for a
// bare name looks never runs, whether slot 1's genuine driver is beside the
// library or not: the read and TestConnect take the genuine one or end -998,
// and the diagnosis, which loads nothing from there either, names the folder.

enum class Planted { OnLibraryPath, InCurrentFolder };

struct PlantedCase {
    const char* name;
    Planted where;
    std::vector<int> besideSlots;  // the genuine drivers beside the library
    const char* search;
    int readCode;
    int testConnectCode;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

const PlantedCase kPlantedCases[] = {
    {"on LD_LIBRARY_PATH, slot 1 beside the library", Planted::OnLibraryPath, {1}, "1", 0, 0},
    {"on LD_LIBRARY_PATH, slot 1 missing", Planted::OnLibraryPath, {}, "1", -998, -998},
    // An empty entry of LD_LIBRARY_PATH is the current folder.
    {"in the current folder, slot 1 beside the library", Planted::InCurrentFolder, {1}, "1", 0, 0},
    {"in the current folder, slot 1 missing", Planted::InCurrentFolder, {}, "0", -998, -998},
    // The presence test probes slot 1 first, whatever slot the workstation uses.
    {"on LD_LIBRARY_PATH, a slot-2 workstation", Planted::OnLibraryPath, {2}, "2", 0, -998},
    {"in the current folder, a slot-2 workstation", Planted::InCurrentFolder, {2}, "2", 0, -998},
};

class PlantedDriver : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedDriver, NeverRuns) {
    const PlantedCase& c = GetParam();
    Workstation ws;
    ws.InstallDrivers(c.besideSlots);
    ws.WriteConfig("0", c.search);
    for (int slot : c.besideSlots) ws.SetAnswer(slot, "iReadCardBas", 0, "a|b|c|d|genuine|f|g|h|i|j|k|");
    const fs::path planted = ws.dir() / "planted";
    fs::create_directories(planted);
    fs::copy_file(TOLVAR_PLANTED_DRIVER, planted / DriverFileName(1));
    const fs::path mark = ws.dir() / "planted.mark";
    const std::string environment =
        (c.where == Planted::OnLibraryPath ? "LD_LIBRARY_PATH='/opt/app/lib:" + planted.string() + "'"
                                           : "--chdir='" + planted.string() + "' LD_LIBRARY_PATH=':/opt/app/lib'") +
        " TOLVAR_TEST_PLANTED_MARK='" + mark.string() + "'";
    const std::string library = " --raw --library '" + ws.LibraryPath().string() + "'";

    const ToolRun read = RunTool(environment, library);
    EXPECT_EQ(CodeAfter(read.output, "Tolvar_ReadCard: "), c.readCode) << read.output;
    if (c.readCode == 0) {
        EXPECT_NE(read.output.find("\"Name\":\"genuine\""), std::string::npos) << read.output;
    }
    const ToolRun presence = RunTool(environment, "--test-connect" + library);
    EXPECT_EQ(CodeAfter(presence.output, "TestConnect: "), c.testConnectCode) << presence.output;
    const ToolRun diagnosis = RunTool(environment, "--diagnose" + library);
    const std::string named = "; found in " + planted.string() + "/: copy it beside the library";
    const bool slot1Beside = c.testConnectCode == 0;
    EXPECT_EQ(diagnosis.output.find(named) != std::string::npos, !slot1Beside) << diagnosis.output;
    EXPECT_FALSE(fs::exists(mark)) << "the planted driver ran: " << ReadFile(mark);
}

std::string PlantedCaseName(const testing::TestParamInfo<PlantedCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Folders, PlantedDriver, testing::ValuesIn(kPlantedCases), PlantedCaseName);

// Every finding line starts with its level; a healthy workstation has only ok.
// A file whose owner is neither root nor the user can be rewritten by that owner.
TEST(DiagnoseOutput, ADriverOwnedByAnotherUserIsTold) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    Stage stage;
    ASSERT_EQ(chown((stage.ws.dir() / DriverFileName(3)).c_str(), 4321, static_cast<gid_t>(-1)), 0);
    ToolRun run = stage.Diagnose();
    EXPECT_NE(run.output.find("warn slot 3 " + stage.ws.dir().string() + "/SSCardDriver_SJ_Tolvar.so can be written "
                              "by other users (owned by user 4321, neither root nor you)"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(DiagnoseOutput, EveryLineIsOneFindingWithItsLevel) {
    Stage stage;
    stage.VendorLikeDrivers();
    ToolRun run = stage.Diagnose();
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = Lines(run.output);
    EXPECT_GE(lines.size(), 12u) << run.output;
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("ok   ", 0), 0u) << line;
}

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The healthy workstation's report, whole, with the library's path written
// as LIBRARY and the workstation's folder as WS.
const char kHealthyReport[] =
    R"(ok   library LIBRARY, SONAME libtolvar_reader.so.1
ok   configuration WS/./hsmconfig.ini
ok   HSM="0": direct read only
ok   HostName="127.0.0.1"
ok   Port="9006"
ok   endpoint http://127.0.0.1:9006/WebServiceTz/services/callBusiness
ok   search="0": the slots are probed in order, 1 to 4
ok   slot 1 SSCardDriver_MH_Tolvar.so: beside the library, loads; exports iReadCardBas, iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2
ok   slot 2 SSCardDriver_DC_Tolvar.so: beside the library, loads; exports iReadCardBas, iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2
ok   slot 3 SSCardDriver_SJ_Tolvar.so: beside the library, loads; exports iReadCardBas, iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2
ok   slot 4 SSCardDriver_MT3_Tolvar.so: beside the library, loads; exports iReadCardBas, iReadCardBas_HSM_Step1, iReadCardBas_HSM_Step2
ok   HSM service: not used (HSM is not "1")
ok   uncommon-character list WS/config-home/Quillory/Jsoncpp/uncommon_character: 0 entries
ok   the list holds 0 of the 126 GBK characters whose second byte is 0x5C: right for hosts that parse the document's bytes (C, C++); a host that decodes it as GBK before it parses it (C#, Java, Python, Delphi strings) needs all of them: tolvar-read --install-uncommon-list
ok   card read: with no reader attached it ends -997; a reader that answers gives the code of its own read
)";

TEST(DiagnoseOutput, TheHealthyWorkstationsReportWhole) {
    Stage stage;
    stage.VendorLikeDrivers();
    ToolRun run = stage.Diagnose();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Replaced(Replaced(run.output, stage.Library(), "LIBRARY"), stage.ws.dir().string(), "WS"),
              kHealthyReport);
}

// A driver that needs a library that is not installed: its line ends with
// the system's own reason and the code, and nothing that only Windows says.
TEST(DiagnoseOutput, ADriverNeedingAMissingLibraryEndsWithItsReasonAndTheCode) {
    Stage stage;
    fs::copy_file(TOLVAR_NEEDS_DEPENDENCY_DRIVER, stage.ws.dir() / DriverFileName(1),
                  fs::copy_options::overwrite_existing);
    ToolRun run = stage.Diagnose();
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> slot1;
    for (const std::string& line : Lines(run.output))
        if (line.find(" slot 1 ") != std::string::npos) slot1.push_back(line);
    EXPECT_EQ(slot1, std::vector<std::string>{
                         "fail slot 1 SSCardDriver_MH_Tolvar.so: beside the library, does not load: "
                         "libtolvar_test_missing_dependency.so: cannot open shared object file: "
                         "No such file or directory; every card read ends -998"})
        << run.output;
}

TEST(DiagnoseOutput, ALibraryThatDoesNotLoadIsExitTwo) {
    Stage stage;
    fs::remove(stage.Library());
    ToolRun run = stage.Diagnose();
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("fail library "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(": no such file"), std::string::npos) << run.output;

    WriteFile(stage.Library(), "not a library");
    run = stage.Diagnose();
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("does not load: "), std::string::npos) << run.output;
}

TEST(DiagnoseOutput, JsonCarriesTheSameFindingsAsUtf8) {
    Stage stage;
    stage.ws.RemoveDriver(1);
    stage.UncommonCharacters("\xE5\xBC\xA0");  // 张: its GBK second byte is not 0x5C
    ToolRun run = stage.Diagnose("--json");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("\"status\" : 1"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"level\" : \"fail\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"topic\" : \"slot1\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("entry \\\"\xE5\xBC\xA0\\\" is not used"), std::string::npos) << run.output;
}

// The HSM service is asked for a connection only: the server sees the
// connection close with not one byte sent.
TEST(DiagnoseOutput, TheHsmProbeSendsNoRequest) {
    Stage stage;
    LoopbackServer service({[](Connection& connection) { connection.ReadRequest(); }});
    std::string port = service.Endpoint().substr(std::string("http://127.0.0.1:").size());
    stage.ws.WriteConfig("1", "0", "127.0.0.1", port.substr(0, port.find('/')));
    ToolRun run = stage.Diagnose();
    EXPECT_EQ(run.status, 0) << run.output;
    for (int waited = 0; service.Requests().empty() && waited < 200; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service.Connections(), 1);
    EXPECT_EQ(service.Requests(), std::vector<std::string>{""});
}

// With --read, the card read and the presence test follow the findings, and
// a failed read makes the status 1 even when every finding is ok.
TEST(DiagnoseOutput, ReadRunsOneCardReadAndThePresenceTest) {
    Stage stage;
    stage.ws.SetAnswer(1, "iReadCardBas", 0, "a|b|c|d|\xD5\xC5\xC8\xFD|f|g|h|i|j|k|");
    ToolRun run = stage.Diagnose("--read --utf8");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ok   Tolvar_ReadCard: 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ok   TestConnect: 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"Name\":\"张三\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("FullPath:"), std::string::npos) << run.output;

    stage.ws.SetAnswer(1, "iReadCardBas", -5, "bad card");
    run = stage.Diagnose("--read");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("fail Tolvar_ReadCard: -5"), std::string::npos) << run.output;
}

// On a workstation with only its vendor's driver, in slot 2, and search=2,
// the card reads while TestConnect (which probes from slot 1) answers -998:
// the read decides the exit status, the probe is a finding of its own.
TEST(DiagnoseOutput, TestConnectsProbeFromSlotOneFailsNoDiagnosis) {
    Stage stage;
    stage.ws.WriteConfig("0", "2");
    stage.ws.RemoveDriver(1);
    stage.ws.SetAnswer(2, "iReadCardBas", 0, "a|b|c|d|e|f|g|h|i|j|k|");
    ToolRun run = stage.Diagnose("--read");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ok   Tolvar_ReadCard: 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("warn TestConnect: -998: its probe runs from slot 1 whatever search says"),
              std::string::npos)
        << run.output;
    run = stage.Diagnose("--read --json");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("\"status\" : 0"), std::string::npos) << run.output;
}

// Options the synopsis keeps apart are refused, naming the two.
TEST(Options, ExclusiveOptionsAreRefusedNamingThem) {
    Stage stage;
    const std::string library = " --library '" + stage.Library() + "'";
    const std::pair<const char*, const char*> cases[] = {
        {"--utf8 --raw", "--utf8 and --raw exclude each other"},
        {"--raw --utf8", "--utf8 and --raw exclude each other"},
        {"--test-connect --diagnose", "--test-connect and --diagnose exclude each other"},
        {"--diagnose --read --test-connect", "--test-connect and --diagnose exclude each other"},
    };
    for (const auto& [arguments, said] : cases) {
        ToolRun run = RunTool("", arguments + library);
        EXPECT_EQ(run.status, 2) << arguments << ": " << run.output;
        EXPECT_NE(run.output.find(said), std::string::npos) << arguments << ": " << run.output;
        EXPECT_EQ(run.output.find("FullPath:"), std::string::npos) << arguments << ": ran a call: " << run.output;
    }
}

// The library's standard error is UTF-8 already (the SOAP run time's fault
// report, with the service's reason): --utf8 converts standard output from
// GBK and leaves standard error as it is.
TEST(ConsoleLines, StandardErrorIsNotDecodedAsGbk) {
    // 加密机故障, in UTF-8
    const std::string reason = "\xE5\x8A\xA0\xE5\xAF\x86\xE6\x9C\xBA\xE6\x95\x85\xE9\x9A\x9C";
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><SOAP-ENV:Fault>"
        "<faultcode>SOAP-ENV:Server</faultcode><faultstring>" + reason +
        "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    LoopbackServer service({Answer("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                   "Content-Length: " + std::to_string(envelope.size()) +
                                   "\r\nConnection: close\r\n\r\n" + envelope)});
    Stage stage;
    const std::string endpoint = service.Endpoint();
    const std::string port = endpoint.substr(17, endpoint.find('/', 17) - 17);  // after "http://127.0.0.1:"
    stage.ws.WriteConfig("1", "0", "127.0.0.1", port);
    stage.ws.SetAnswer(1, "iReadCardBas", -24);
    stage.ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, "a|b|c|d|e|f|g|h|");
    ToolRun run = RunTool("", "--utf8 --library '" + stage.Library() + "'");
    EXPECT_NE(run.output.find(reason), std::string::npos) << run.output;
    // The fault's code: 2, the service answered with a server fault.
    EXPECT_NE(run.output.find("Tolvar_ReadCard: -39998"), std::string::npos) << run.output;
    EXPECT_EQ(run.status, 1);
}

// Well-formed UTF-8 as RFC 3629 has it: no overlong form, no surrogate,
// nothing past U+10FFFF.
bool WellFormedUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
        const unsigned lead = byte(0);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((byte(k) & 0xC0) != 0x80) return false;
        const unsigned second = length > 2 ? byte(1) : 0x80;
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
            (lead == 0xF4 && second > 0x8F))
            return false;
        at += length;
    }
    return true;
}

// A folder named in GBK (as a Windows zip unpacks on Linux) shows in the
// library's trace lines on standard error, which --read turns on. Its bytes
// can look like the start of UTF-8 forms that are not UTF-8: the --json
// document must stay UTF-8 all the same.
TEST(ConsoleLines, TheJsonDocumentIsUtf8ForAFolderNamedInGbk) {
    const char* const folders[] = {
        "\xE0\x80\xB6\xC1",  // as UTF-8, an overlong form
        "\xED\xA0\xB6\xC1",  // an encoded surrogate
        "\xF0\x80\xB6\xB6",  // an overlong four-byte form
        "\xF4\x90\xB6\xB6",  // past U+10FFFF
    };
    for (const char* folder : folders) {
        Stage stage;
        stage.LibraryIn(folder);
        ToolRun run = stage.Diagnose("--read --json");
        EXPECT_NE(run.output.find("tolvar: dlopen("), std::string::npos) << run.output;
        EXPECT_TRUE(WellFormedUtf8(run.output)) << run.output;
    }
}

// The lines the library prints itself come out as UTF-8 too: a failed
// HSM-assisted read prints its Chinese failure message on standard output.
TEST(ConsoleLines, TheLibrarysOwnLinesAreConvertedForAUtf8Console) {
    Stage stage;
    stage.ws.WriteConfig("1", "0", "127.0.0.1", std::to_string(UnusedPort()));
    stage.ws.SetAnswer(1, "iReadCardBas", -24);
    stage.ws.SetAnswer(1, "iReadCardBas_HSM_Step1", 0, "a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q|");
    const std::string library = "--library '" + stage.Library() + "'";
    ToolRun utf8 = RunTool("LANG=C.UTF-8", library);
    // 调用加密机服务失败
    EXPECT_NE(utf8.output.find("\xE8\xB0\x83\xE7\x94\xA8\xE5\x8A\xA0\xE5\xAF\x86\xE6\x9C\xBA"), std::string::npos)
        << utf8.output;
    EXPECT_EQ(utf8.output.find("\xB5\xF7\xD3\xC3"), std::string::npos) << "GBK bytes left: " << utf8.output;
    ToolRun raw = RunTool("LANG=C.UTF-8", "--raw " + library);
    EXPECT_NE(raw.output.find("\xB5\xF7\xD3\xC3\xBC\xD3\xC3\xDC\xBB\xFA"), std::string::npos) << raw.output;
    EXPECT_EQ(utf8.status, 1);
}

// The list options change the current user's store and nothing else: the
// shipped list goes in whole, the library's documents follow it at the next
// read, and a store that cannot be changed is one line and a failure.
TEST(UncommonList, InstallWritesTheShippedListAndRemoveTakesItOut) {
    Stage stage;
    const fs::path file = stage.configHome / "Quillory" / "Jsoncpp" / "uncommon_character";
    fs::remove_all(stage.configHome);  // no folder yet: the option makes it
    const std::string environment = "XDG_CONFIG_HOME='" + stage.configHome.string() + "'";
    const std::string read = "--raw --library '" + stage.Library() + "'";
    stage.ws.SetAnswer(1, "iReadCardBas", 0, "a|b|c|d|\xB0\x5C|f|g|h|i|j|k|");

    ToolRun run = RunTool(environment, "--install-uncommon-list");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Lines(run.output).size(), 1u) << run.output;
    EXPECT_NE(run.output.find("wrote the 126 GBK characters whose second byte is 0x5C to the uncommon-character "
                              "list " + file.string()),
              std::string::npos)
        << run.output;
    EXPECT_EQ(ReadFile(file), ReadFile(TOLVAR_BACKSLASH_LIST_FILE));
    run = RunTool(environment, read);
    EXPECT_NE(run.output.find("\"Name\":\"\xB0\x5C\""), std::string::npos) << run.output;
    run = RunTool(environment, "--install-uncommon-list");
    EXPECT_NE(run.output.find("(it held 126 of them)"), std::string::npos) << run.output;

    run = RunTool(environment, "--remove-uncommon-list");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("removed the uncommon-character list " + file.string() + " (it held 126"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(file));
    run = RunTool(environment, read);
    EXPECT_NE(run.output.find("\"Name\":\"\xB0\x5C\x5C\""), std::string::npos) << run.output;
    run = RunTool(environment, "--remove-uncommon-list");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("nothing removed"), std::string::npos) << run.output;

    // A configuration folder that is a file cannot hold the list.
    run = RunTool("XDG_CONFIG_HOME='" + (stage.ws.dir() / "hsmconfig.ini").string() + "'", "--install-uncommon-list");
    EXPECT_EQ(run.status, 1) << run.output;
    ASSERT_EQ(Lines(run.output).size(), 1u) << run.output;
    EXPECT_EQ(run.output.rfind("tolvar-read: cannot write the uncommon-character list: ", 0), 0u) << run.output;

    for (const char* arguments : {"--install-uncommon-list --diagnose", "--remove-uncommon-list --library x",
                                  "--install-uncommon-list --remove-uncommon-list"}) {
        run = RunTool(environment, arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(Lines(run.output).size(), 1u) << run.output;
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(Version, PrintsTheToolsVersionAndTheLibrarysFile) {
    Stage stage;
    ToolRun run = RunTool("", "--version --library '" + stage.Library() + "'");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind(std::string("tolvar-read ") + TOLVAR_VERSION + "\n", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("SONAME "), std::string::npos) << run.output;
}

// The loader reads no section headers, so a library whose section-header
// offset is garbage still loads; the version is then told as absent.
TEST(Version, ALibraryWithGarbageSectionHeadersIsToldWithoutCrashing) {
    Stage stage;
    std::string image;
    {
        std::ifstream in(stage.Library(), std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    using Ehdr = ElfW(Ehdr);
    ASSERT_GE(image.size(), sizeof(Ehdr));
    Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    header.e_shoff = std::numeric_limits<decltype(header.e_shoff)>::max() - sizeof(ElfW(Shdr)) + 1;
    std::memcpy(image.data(), &header, sizeof header);
    // A new file: the workstation's own copy stays mapped in this process.
    fs::remove(stage.Library());
    WriteFile(stage.Library(), image);

    ToolRun run = RunTool("", "--version --library '" + stage.Library() + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(": no SONAME"), std::string::npos) << run.output;
    run = stage.Diagnose();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("ok   library " + stage.Library() + ", no SONAME"), std::string::npos) << run.output;
}

// --- the HSM service over TLS ----------------------------------------------

// A TLS workstation: HSM-assisted reads from `host` at `port`, trusting
// `caFile` as TLSCAFile names it.
void WriteTlsConfig(Stage& stage, int port, const std::string& caFile, const std::string& host = "127.0.0.1") {
    stage.ws.WriteConfigText("[Server]\nHSM=1\nHostName=" + host + "\nPort=" + std::to_string(port) +
                             "\nTLS=1\nTLSCAFile=" + caFile + "\n[device]\nsearch=0\n");
}

// The test's CA beside the library, as TLSCAFile=hsm-ca.pem names it.
void TrustTheCa(Stage& stage) { fs::copy_file(Certificates::Get().ca, stage.ws.dir() / "hsm-ca.pem"); }

struct TlsCase {
    const char* name;
    Identity Certificates::*served;  // what the TLS front presents
    std::function<void(Stage&, int port)> stage;
    // A level and a part of a line at that level; "none": no line holds it.
    std::vector<std::pair<std::string, std::string>> lines;
    int exitStatus;
};

const TlsCase kTlsCases[] = {
    {"verified against the CA file beside the library", &Certificates::service,
     [](Stage& s, int port) {
         TrustTheCa(s);
         WriteTlsConfig(s, port, "hsm-ca.pem");
     },
     {{"ok", "endpoint https://127.0.0.1:"},
      {"ok", ": a TCP connection opens within 2 s"},
      {"ok", "HSM service certificate: subject \"CN=service\", issuer \"CN=Tolvar-test-ca\", names 127.0.0.1, "
             "localhost, valid from 20"},
      {"ok", "HSM service certificate verified against the CA file "},
      {"ok", "hsm-ca.pem: the chain, the validity dates and the host name \"127.0.0.1\"; TLS 1.2 or later"}},
     0},
    {"a certificate from another CA", &Certificates::fromOtherCa,
     [](Stage& s, int port) {
         TrustTheCa(s);
         WriteTlsConfig(s, port, "hsm-ca.pem");
     },
     {{"warn", "HSM service certificate: subject \"CN=from-other-ca\", issuer \"CN=Tolvar-test-other-ca\""},
      {"fail", "no TLS session (TLS: the service's certificate is not from a trusted CA"},
      {"fail", "hsm-ca.pem): an HSM-assisted read ends -39970"}},
     1},
    {"a host name the certificate does not carry", &Certificates::otherHost,
     [](Stage& s, int port) {
         TrustTheCa(s);
         WriteTlsConfig(s, port, "hsm-ca.pem");
     },
     {{"warn", "HSM service certificate: subject \"CN=other-host\", issuer \"CN=Tolvar-test-ca\", names "
               "service.invalid, valid"},
      {"fail", "no TLS session (TLS: the service's certificate is for another host name"}},
     1},
    {"an expired certificate", &Certificates::expired,
     [](Stage& s, int port) {
         TrustTheCa(s);
         WriteTlsConfig(s, port, "hsm-ca.pem");
     },
     {{"warn", "valid from 2020-01-01 00:00:00 to 2020-02-01 00:00:00 UTC"},
      {"fail", "no TLS session (TLS: the service's certificate is expired or not yet valid"}},
     1},
    {"a CA file named by an absolute path", &Certificates::service,
     [](Stage& s, int port) { WriteTlsConfig(s, port, Certificates::Get().ca.string()); },
     {{"fail", "TLS: TLSCAFile must name a file in the library's folder"},
      {"fail", ": the service call fails, connecting nowhere"},
      {"fail", "no TLS session (TLS: TLSCAFile must name a file in the library's folder"},
      {"fail", "an HSM-assisted read ends -39970"},
      {"none", "HSM service certificate:"}},
     1},
    {"a CA file another user can write", &Certificates::service,
     [](Stage& s, int port) {
         TrustTheCa(s);
         fs::permissions(s.ws.dir() / "hsm-ca.pem", fs::perms::others_write, fs::perm_options::add);
         WriteTlsConfig(s, port, "hsm-ca.pem");
     },
     {{"warn", "hsm-ca.pem can be written by other users (writable by every user): they can make the reads trust a "
               "service of their own"},
      {"ok", "HSM service certificate verified against the CA file "}},
     0},
};

class DiagnoseTls : public testing::TestWithParam<TlsCase> {};

// The certificate is shown whatever the verdict; the verdict and the code are
// the read's own.
TEST_P(DiagnoseTls, ShowsTheCertificateAndTheVerdict) {
    ASSERT_TRUE(Certificates::Get().made) << "the openssl CLI is needed (scripts/setup installs it)";
    const TlsCase& c = GetParam();
    Stage stage;
    // The diagnosis only shakes hands: the plain peer behind the front reads nothing.
    LoopbackServer plain({[](Connection& connection) { connection.WaitForPeerToClose(); }});
    const std::string port = plain.Endpoint().substr(std::string("http://127.0.0.1:").size());
    Stunnel front(stage.ws.dir(), Certificates::Get().*c.served, std::stoi(port.substr(0, port.find('/'))));
    ASSERT_TRUE(front.started());
    c.stage(stage, front.port());
    ToolRun run = stage.Diagnose();
    const std::vector<std::string> lines = Lines(run.output);
    for (const auto& [level, text] : c.lines) {
        const bool none = level == "none";
        const bool found = std::any_of(lines.begin(), lines.end(), [&, &level = level, &text = text](const std::string& line) {
            return (none || line.substr(0, line.find(' ')) == level) && line.find(text) != std::string::npos;
        });
        if (none) EXPECT_FALSE(found) << "a line with: " << text << "\n" << run.output;
        else EXPECT_TRUE(found) << "no \"" << level << "\" line with: " << text << "\n" << run.output;
    }
    EXPECT_EQ(run.status, c.exitStatus) << run.output;
}

std::string TlsCaseName(const testing::TestParamInfo<TlsCase>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Services, DiagnoseTls, testing::ValuesIn(kTlsCases), TlsCaseName);

// TLS=1 against a service that speaks plain HTTP: no certificate to show,
// the handshake's failure and the read's code.
TEST(DiagnoseOutput, APlainServiceWithTlsOnFailsTheHandshake) {
    Stage stage;
    LoopbackServer service({[](Connection& connection) { connection.WaitForPeerToClose(); }});
    std::string port = service.Endpoint().substr(std::string("http://127.0.0.1:").size());
    stage.ws.WriteConfigText("[Server]\nHSM=1\nHostName=127.0.0.1\nPort=" + port.substr(0, port.find('/')) +
                             "\nTLS=1\n[device]\nsearch=0\n");
    ToolRun run = stage.Diagnose();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.find("HSM service certificate:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("against the system's trusted roots): an HSM-assisted read ends -39970"),
              std::string::npos) << run.output;
}

}  // namespace
}  // namespace tolvar::test
