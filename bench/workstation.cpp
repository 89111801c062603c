#include "bench/workstation.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/os.h"
#include "platform/platform.h"
#include "sim/byte_escapes.h"

namespace tolvar::bench {
namespace fs = std::filesystem;

// Name: 张, the GBK character 0x90 0x5C, 明.
const char kBasicRecord[] =
    "110100|123456789012345678|A12345678|110100D15600000500BE0D2E6B3D0A17|"
    "\xD5\xC5\x90\x5C\xC3\xF7|3B6C000000000000|2.00|20200101|20300101|PSAM00000001|TERM0001";
const char kStep1Record[] =
    "110100|3B6C000000000000|03|110100D15600000500BE0D2E6B3D0A17|0123456789ABCDEF|"
    "FEDCBA9876543210|1122334455667788|8877665544332211|SBZ00001";
const char kUncommonListGbk[] = "\x90\x5C|\x81\x5C";

namespace {

constexpr char kDriverFile[] = "SSCardDriver_MH_Tolvar.so";  // slot 1
constexpr char kSettingsFile[] = "sim-drivers.ini";
constexpr char kEventsFile[] = "driver-events.log";
// The same two characters as the user's store keeps them: UTF-8 text.
constexpr char kUncommonListUtf8[] = "\xE6\x80\xBD|\xE4\xB9\x97";
constexpr char kUncommonListPath[] = "Quillory/Jsoncpp/uncommon_character";

fs::path NewFolder() {
    std::random_device random;
    fs::path dir = fs::temp_directory_path() /
                   ("tolvar-bench-" + std::to_string(random()) + std::to_string(random()));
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
    fs::copy_file(fs::path(TOLVAR_SIM_DRIVER_DIR) / "full" / kDriverFile, dir_ / kDriverFile);
    driverPath_ = (dir_ / kDriverFile).string();

    fs::path store = dir_ / "config" / kUncommonListPath;
    fs::create_directories(store.parent_path());
    WriteFile(store, kUncommonListUtf8);
    SetEnvironment("XDG_CONFIG_HOME", (dir_ / "config").string());
    SetEnvironment("TOLVAR_SIM_DRIVERS", (dir_ / kSettingsFile).string());
    WriteConfig("0");
    SetDriverAnswers(0);

    platform::LibraryLoad load = platform::LoadSharedLibrary(library.string().c_str());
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

void Workstation::WriteConfig(const char* hsm, int port) {
    WriteFile(dir_ / "hsmconfig.ini", std::string("[Server]\r\nHSM=") + hsm +
                                          "\r\nHostName=127.0.0.1\r\nPort=" + std::to_string(port) +
                                          "\r\n[device]\r\nsearch=1\r\n");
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
