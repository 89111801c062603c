#include "bench/workstation.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/os.h"
#include "drivers/reader_driver.h"
#include "flow/config.h"
#include "platform/platform.h"
#include "sim/byte_escapes.h"

namespace tolvar::bench {
namespace fs = std::filesystem;

namespace {

const std::string kDriverFile = drivers::DriverFileName(drivers::kFirstSlot);
constexpr char kSettingsFile[] = "sim-drivers.ini";
constexpr char kEventsFile[] = "driver-events.log";
// The same two characters as the user's store keeps them: UTF-8 text.
constexpr char kUncommonListUtf8[] = "\xE6\x80\xBD|\xE4\xB9\x97";
constexpr char kUncommonListPath[] = "Quillory/Jsoncpp/uncommon_character";

fs::path NewFolder() {
    // A name of fixed length: the paths the library forms and prints then
    // cost the same in every run, and instruction counts repeat exactly.
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof name, "tolvar-bench-%08x%08x", random(), random());
    fs::path dir = fs::temp_directory_path() / name;
    fs::create_directories(dir);
    return fs::canonical(dir);
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

Workstation::Workstation() : dir_(NewFolder()) {
    fs::path library = dir_ / fs::path(TOLVAR_LIBRARY_PATH).filename();
    fs::copy_file(TOLVAR_LIBRARY_PATH, library);
    fs::path spare = dir_ / "spare" / library.filename();
    fs::create_directories(spare.parent_path());
    fs::copy_file(TOLVAR_LIBRARY_PATH, spare);
    spareLibraryPath_ = spare.string();
    driverPath_ = (dir_ / kDriverFile).string();
    configPath_ = (dir_ / "hsmconfig.ini").string();
    UseDriver(Driver::Simulated);

    fs::path store = dir_ / "config" / kUncommonListPath;
    fs::create_directories(store.parent_path());
    WriteFile(store, kUncommonListUtf8);
    listPath_ = store.string();
    SetEnvironment("XDG_CONFIG_HOME", (dir_ / "config").string());
    SetEnvironment("TOLVAR_SIM_DRIVERS", (dir_ / kSettingsFile).string());
    WriteConfig("0");
    SetDriverAnswers(0);

    // By its path, as a host loads it: its folder (with the separator) and its name.
    platform::LibraryLoad load =
        platform::LoadSharedLibraryFrom((library.parent_path() / "").string(), library.filename().string().c_str());
    library_ = load.handle;
    if (library_) readCard_ = reinterpret_cast<int (*)(char*)>(platform::FindSymbol(library_, "Tolvar_ReadCard"));
    if (!readCard_) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), load.reason.c_str());
        std::exit(2);
    }
}

Workstation::~Workstation() {
    if (library_) platform::FreeSharedLibrary(library_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void Workstation::UseDriver(Driver driver) {
    fs::path source = driver == Driver::Instant ? fs::path(TOLVAR_INSTANT_DRIVER_PATH)
                                                : fs::path(TOLVAR_SIM_DRIVER_DIR) / "full" / kDriverFile;
    fs::path staged = driverPath_ + ".new";
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, driverPath_);
}

void Workstation::WriteConfig(const char* hsm, int port) {
    std::string portText = std::to_string(port);
    WriteFile(configPath_, std::string("[Server]\r\nHSM=") + hsm + "\r\nHostName=127.0.0.1\r\nPort=" +
                               portText + "\r\n[device]\r\nsearch=1\r\n");
    // What the library prints: "FullPath:" and the path it forms (its
    // directory, "./", the file name), the values and the endpoint.
    consoleLines_ = "FullPath:" + (dir_ / "./hsmconfig.ini").string() + "\n" + hsm + "\n127.0.0.1\n" +
                    portText + "\nhttp://127.0.0.1:" + portText + flow::kServicePath + "\n1\n";
}

void Workstation::SetDriverAnswers(int readCode, bool log) {
    std::string settings;
    if (log) settings += "[log]\nfile=" + (dir_ / kEventsFile).string() + "\n";
    settings += "[slot1]\n";
    settings += "iReadCardBas=" + std::to_string(readCode) + "\n";
    settings += "iReadCardBas.text=" + sim::EscapeBytes(readCode == 0 ? kBasicRecord : "card needs the HSM") + "\n";
    settings += "iReadCardBas_HSM_Step1=0\niReadCardBas_HSM_Step1.text=" + sim::EscapeBytes(kStep1Record) + "\n";
    settings += "iReadCardBas_HSM_Step2=0\niReadCardBas_HSM_Step2.text=" + sim::EscapeBytes(kBasicRecord) + "\n";
    WriteFile(dir_ / kSettingsFile, settings);
}

Workstation::LoadCounts Workstation::TakeLoadCounts() {
    LoadCounts counts;
    std::ifstream log(dir_ / kEventsFile);
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("load ", 0) == 0) ++counts.loads;
        if (line.rfind("free ", 0) == 0) ++counts.frees;
    }
    log.close();
    fs::remove(dir_ / kEventsFile);
    return counts;
}

int Workstation::ReadCard(char* buffer) { return readCard_(buffer); }

}  // namespace tolvar::bench
