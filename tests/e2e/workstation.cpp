#include "workstation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "sim/byte_escapes.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSlotNames[] = {"MH", "DC", "SJ", "MT3"};
constexpr char kSettingsFile[] = "sim-drivers.ini";
constexpr char kEventsFile[] = "driver-events.log";
// Room for the largest document and a guard zone the library must not touch.
constexpr std::size_t kGuard = 64;
constexpr char kUntouched = '\x5A';

fs::path NewFolder() {
    std::random_device random;
    fs::path dir = fs::temp_directory_path() /
                   ("tolvar-ws-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir);
    return dir;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}


}  // namespace

std::string DriverFileName(int slot) {
    return std::string("SSCardDriver_") + kSlotNames[slot - 1] + "_Tolvar" +
           platform::kSharedLibrarySuffix;
}

std::string Workstation::LibraryFileName() {
    return fs::path(TOLVAR_LIBRARY_PATH).filename().string();
}

void SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

Workstation::Workstation(LibraryPlacement placement) : dir_(NewFolder()), root_(dir_) {
    if (placement == LibraryPlacement::CopyInOneLetterFolder) fs::create_directory(dir_ /= "w");
    fs::path library = dir_ / LibraryFileName();
    if (placement == LibraryPlacement::LinkToCopyElsewhere) {
        fs::create_directory(dir_ / "elsewhere");
        fs::copy_file(TOLVAR_LIBRARY_PATH, dir_ / "elsewhere" / LibraryFileName());
        fs::create_symlink(fs::path("elsewhere") / LibraryFileName(), library);
    } else {
        fs::copy_file(TOLVAR_LIBRARY_PATH, library);
    }
    SetEnvironment("TOLVAR_SIM_DRIVERS", (dir_ / kSettingsFile).string());
    WriteSettings();
    fs::path before = fs::current_path();
    if (placement == LibraryPlacement::CopyByRelativePath || placement == LibraryPlacement::CopyByDotSlashPath ||
        placement == LibraryPlacement::CopyByDotSlashFolderPath ||
        placement == LibraryPlacement::CopyInOneLetterFolder) {
        fs::current_path(dir_.parent_path());
        library = dir_.filename() / LibraryFileName();
        if (placement == LibraryPlacement::CopyByDotSlashPath) library = ".//" + library.string();
        if (placement == LibraryPlacement::CopyByDotSlashFolderPath) library = "./" + library.string();
    }
    // By its path, as a host loads it: its folder (with the separator) and its name.
    platform::LibraryLoad load =
        platform::LoadSharedLibraryFrom((library.parent_path() / "").string(), library.filename().string().c_str());
    fs::current_path(before);
    library_ = load.handle;
    if (!library_) {
        ADD_FAILURE() << "cannot load the library: " << load.reason;
        return;
    }
    readCard_ = reinterpret_cast<decltype(readCard_)>(platform::FindSymbol(library_, "Tolvar_ReadCard"));
    testConnect_ = reinterpret_cast<decltype(testConnect_)>(platform::FindSymbol(library_, "TestConnect"));
}

void Workstation::Unload() {
    if (library_) platform::FreeSharedLibrary(library_);
    library_ = nullptr;
    readCard_ = nullptr;
    testConnect_ = nullptr;
}

Workstation::~Workstation() {
    Unload();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void Workstation::InstallDrivers(const std::vector<int>& slots, const std::string& variant) {
    for (int slot : slots) {
        fs::copy_file(fs::path(TOLVAR_SIM_DRIVER_DIR) / variant / DriverFileName(slot),
                      dir_ / DriverFileName(slot), fs::copy_options::overwrite_existing);
    }
}

void Workstation::RemoveDriver(int slot) { fs::remove(dir_ / DriverFileName(slot)); }

void Workstation::WriteConfigText(const std::string& text) { WriteFile(dir_ / "hsmconfig.ini", text); }

void Workstation::WriteConfig(const std::string& hsm, const std::string& search,
                              const std::string& host, const std::string& port) {
    WriteConfigText("[Server]\r\nHSM=" + hsm + "\r\nHostName=" + host + "\r\nPort=" + port +
                    "\r\n[device]\r\nsearch=" + search + "\r\n");
}

void Workstation::SetAnswer(int slot, const std::string& entryPoint, int code,
                            const std::string& text) {
    answers_[slot][entryPoint] = std::to_string(code);
    answers_[slot][entryPoint + ".text"] = sim::EscapeBytes(text);
    WriteSettings();
}

void Workstation::SetDelay(int slot, const std::string& entryPoint, int milliseconds) {
    answers_[slot][entryPoint + ".delay_ms"] = std::to_string(milliseconds);
    WriteSettings();
}

void Workstation::SetCancelHeld(int slot, const std::string& entryPoint, bool held) {
    answers_[slot][entryPoint + ".hold_cancel"] = held ? "1" : "0";
    WriteSettings();
}

void Workstation::SetOverrun(int slot, const std::string& entryPoint, int bytes) {
    answers_[slot][entryPoint + ".overrun"] = std::to_string(bytes);
    WriteSettings();
}

void Workstation::SetReentry(int slot, const std::string& entryPoint, const std::string& exportName,
                             bool fromForkedChild) {
    answers_[slot][entryPoint + ".reenter"] = exportName;
    answers_[slot][entryPoint + ".reenter_forked"] = fromForkedChild ? "1" : "0";
    WriteSettings();
}

void Workstation::WriteSettings() {
    std::string settings = "[log]\nfile=" + (dir_ / kEventsFile).string() + "\n" +
                           "[reenter]\nlibrary=" + (dir_ / LibraryFileName()).string() + "\n";
    for (const auto& [slot, keys] : answers_) {
        settings += "[slot" + std::to_string(slot) + "]\n";
        for (const auto& [key, value] : keys) settings += key + "=" + value + "\n";
    }
    WriteFile(dir_ / kSettingsFile, settings);
}

std::vector<std::string> Workstation::TakeEvents() {
    std::istringstream log(ReadFile(dir_ / kEventsFile));
    fs::remove(dir_ / kEventsFile);
    std::vector<std::string> events;
    for (std::string line; std::getline(log, line);) events.push_back(line);
    return events;
}

bool Workstation::WaitForEvent(const std::string& event, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        std::istringstream log(ReadFile(dir_ / kEventsFile));
        for (std::string line; std::getline(log, line);)
            if (line == event) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int Workstation::ReadCardInto(char* buffer) { return readCard_(buffer); }

CardRead Workstation::ReadCard() {
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE + kGuard, kUntouched);
    testing::internal::CaptureStdout();
    int code = readCard_(buffer.data());
    std::string console = testing::internal::GetCapturedStdout();
    std::string document(buffer.data(), strnlen(buffer.data(), buffer.size()));
    // The text, one NUL, and not one byte more.
    EXPECT_LT(document.size(), TOLVAR_READER_MIN_BUFFER_SIZE);
    if (document.size() + 1 < buffer.size()) {
        EXPECT_EQ(buffer[document.size() + 1], kUntouched);
    }
    return {code, document, console};
}

int Workstation::TestConnect() { return testConnect_(); }

}  // namespace tolvar::test
