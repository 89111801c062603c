// A workstation staged for the benchmarks: a folder holding a copy of the real
// library, a driver of slot 1 beside it (the simulated one, or the instant one
// that answers at once), hsmconfig.ini, the simulated driver's answers and a
// two-entry uncommon-character list in the user's store, used through the
// exports as a host uses them.
#pragma once

#include <filesystem>
#include <string>

#include "bench/card_records.h"

namespace tolvar::bench {

class Workstation {
public:
    Workstation();
    ~Workstation();
    Workstation(const Workstation&) = delete;
    Workstation& operator=(const Workstation&) = delete;

    // The driver file the library binds for slot 1, by its full path.
    const std::string& driverPath() const { return driverPath_; }
    // The files a direct read reads: hsmconfig.ini and the list.
    const std::string& configPath() const { return configPath_; }
    const std::string& listPath() const { return listPath_; }
    // A second copy of the library, never loaded by the workstation, for
    // timing a first load.
    const std::string& spareLibraryPath() const { return spareLibraryPath_; }

    // Which driver sits in slot 1's file. The file is replaced, never
    // rewritten, so a mapping of the old one is left alone.
    enum class Driver { Simulated, Instant };
    void UseDriver(Driver driver);

    // hsmconfig.ini: HSM mode, slot 1, the HSM service at 127.0.0.1:port.
    void WriteConfig(const char* hsm, int port = 9);
    // The six lines a card read prints for the configuration last written.
    const std::string& consoleLines() const { return consoleLines_; }
    // iReadCardBas answers readCode (0: the basic record); the HSM steps
    // answer 0 with the Step1 record and the basic record. With a log, the
    // driver appends one line per load, call and free.
    void SetDriverAnswers(int readCode, bool log = false);
    // The driver's "load" and "free" lines since the last call, counted; the
    // log is emptied.
    struct LoadCounts {
        long loads = 0;
        long frees = 0;
    };
    LoadCounts TakeLoadCounts();

    int ReadCard(char* buffer);

private:
    std::filesystem::path dir_;
    std::string driverPath_;
    std::string configPath_;
    std::string listPath_;
    std::string spareLibraryPath_;
    std::string consoleLines_;
    void* library_ = nullptr;
    int (*readCard_)(char*) = nullptr;
};

}  // namespace tolvar::bench
