// A workstation staged for the benchmarks: a folder holding a copy of the real
// library, the simulated driver of slot 1 beside it, hsmconfig.ini, the
// driver's answers and a two-entry uncommon-character list in the user's
// store, used through the exports as a host uses them.
#pragma once

#include <filesystem>
#include <string>

namespace tolvar::bench {

// The full basic record the driver answers with: all eleven fields, a GBK
// name holding a character whose second byte is 0x5C (so the uncommon-
// character pass has work to do).
extern const char kBasicRecord[];
// A full Step1 record, for the HSM-assisted read.
extern const char kStep1Record[];
// The list as the pass sees it, GBK "|"-separated: two such characters.
extern const char kUncommonListGbk[];

class Workstation {
public:
    Workstation();
    ~Workstation();
    Workstation(const Workstation&) = delete;
    Workstation& operator=(const Workstation&) = delete;

    // The driver file the library binds for slot 1, by its full path.
    const std::string& driverPath() const { return driverPath_; }

    // hsmconfig.ini: HSM mode, slot 1, the HSM service at 127.0.0.1:port.
    void WriteConfig(const char* hsm, int port = 9);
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
    void* library_ = nullptr;
    int (*readCard_)(char*) = nullptr;
};

}  // namespace tolvar::bench
