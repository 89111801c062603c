// A simulated workstation for end-to-end tests: a folder of its own holding a
// copy of the real library, the simulated reader drivers a test installs,
// hsmconfig.ini and the drivers' settings, used through the two exports as a
// host would use them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tolvar_reader.h"

namespace tolvar::test {

// The slots' driver file names, as a host integrator installs them.
std::string DriverFileName(int slot);

// What a host sees of one card read.
struct CardRead {
    int code;
    std::string document;  // the buffer up to its NUL
    std::string console;   // what the library printed on standard output
};

// How the host reaches the library's file in the workstation folder.
enum class LibraryPlacement {
    Copy,                // a copy of the library, loaded by its absolute path
    CopyByRelativePath,  // the same, loaded by a path relative to the current directory
    CopyByDotSlashPath,  // the same relative path spelt from ".//"
    LinkToCopyElsewhere,  // a symbolic link to a copy in the folder's subfolder "elsewhere"
    CopyByDotSlashFolderPath,  // the same relative path spelt from "./" (one separator)
    CopyInOneLetterFolder  // a copy in a folder named "w", loaded as "w/" and its name from the folder above
};

class Workstation {
public:
    explicit Workstation(LibraryPlacement placement = LibraryPlacement::Copy);
    ~Workstation();
    Workstation(const Workstation&) = delete;
    Workstation& operator=(const Workstation&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // Installs simulated drivers beside the library: variant "full",
    // "no-hsm-steps" (iReadCardBas only), "not-a-driver" (no iReadCardBas) or
    // "reentering" (one that can call back into the library, see SetReentry).
    void InstallDrivers(const std::vector<int>& slots, const std::string& variant = "full");
    void RemoveDriver(int slot);

    void WriteConfigText(const std::string& text);
    void WriteConfig(const std::string& hsm, const std::string& search,
                     const std::string& host = "127.0.0.1", const std::string& port = "9006");

    // What a slot's entry point answers: its code and the bytes it writes.
    void SetAnswer(int slot, const std::string& entryPoint, int code, const std::string& text = {});

    // Makes a slot's entry point wait before it answers, as a driver waiting
    // for a card does.
    void SetDelay(int slot, const std::string& entryPoint, int milliseconds);
    // The same wait with the thread's cancellation held off (POSIX): a host's
    // cancel meanwhile is still pending when the entry point returns.
    void SetCancelHeld(int slot, const std::string& entryPoint, bool held = true);

    // Makes a slot's entry point write `bytes` of "A" past its 1,024-byte
    // buffer after its text, as a faulty driver does.
    void SetOverrun(int slot, const std::string& entryPoint, int bytes);

    // Makes a slot's entry point call the library's export (by name) before
    // it answers, as a driver that lets the host run while it waits does;
    // with `fromForkedChild`, from a child process it forks (POSIX).
    void SetReentry(int slot, const std::string& entryPoint, const std::string& exportName,
                    bool fromForkedChild = false);

    // The drivers' load, call and free events since the last call, in order.
    std::vector<std::string> TakeEvents();
    // Waits until the drivers have logged `event` (another thread's call got
    // that far); false after `bound`. The events stay for TakeEvents.
    bool WaitForEvent(const std::string& event, std::chrono::milliseconds bound);

    // Lets go of the workstation's own load of the library.
    void Unload();
    std::filesystem::path LibraryPath() const { return dir_ / LibraryFileName(); }

    CardRead ReadCard();
    int ReadCardInto(char* buffer);
    int TestConnect();

    // The library's own file name in the folder.
    static std::string LibraryFileName();

private:
    void WriteSettings();

    std::filesystem::path dir_;
    std::filesystem::path root_;  // the folder made for the workstation: dir_ or the one above it
    std::map<int, std::map<std::string, std::string>> answers_;  // per slot: key -> value
    void* library_ = nullptr;
    int(TOLVAR_CALL* readCard_)(char*) = nullptr;
    int(TOLVAR_CALL* testConnect_)() = nullptr;
};

// Sets an environment variable of the test process.
void SetEnvironment(const std::string& name, const std::string& value);

}  // namespace tolvar::test
