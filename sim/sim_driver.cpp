// A simulated reader driver: one source, built once per driver slot (and in
// variants that leave entry points out), answering from a settings file so
// that hosts and tests run every path of a card read with no reader attached.
//
// The settings file is named by the environment variable TOLVAR_SIM_DRIVERS
// and read afresh at every call (the notes on the right are not part of it: a
// ";" after a value is part of the value, which then is no code):
//
//   [slot1]
//   iReadCardBas=-11                 ; the code the entry point returns
//   iReadCardBas.text=no reader      ; the text it writes (\xHH for any byte)
//   iReadCardBas.delay_ms=2000       ; a wait before it answers, as a driver
//                                    ; waiting for a card does (any entry point)
//   iReadCardBas_HSM_Step1=0
//   iReadCardBas_HSM_Step1.text=QHDM|ATR|...
//   iReadCardBas_HSM_Step2=0
//   iReadCardBas_HSM_Step2.text=...
//   iReadCardBas.hold_cancel=1       ; the wait with the thread's cancellation
//                                    ; held off (POSIX), as a driver talking
//                                    ; to its device may: a cancel that comes
//                                    ; meanwhile is still pending at return
//   iReadCardBas.overrun=64          ; then write 64 bytes of "A" past the
//                                    ; 1,024-byte buffer, as a faulty driver
//                                    ; would (any entry point)
//   iReadCardBas.reenter=TestConnect ; first call this export of the library
//                                    ; below, as a driver that pumps the
//                                    ; host's messages lets the host do
//                                    ; (only the "reentering" variant)
//   iReadCardBas.reenter_forked=1    ; ... from a child process it forks
//                                    ; (POSIX), whose event it logs
//   [reenter]
//   library=/path/to/libtolvar_reader.so
//   [log]
//   file=events.log                  ; one line per load, call and free, and
//                                    ; "reenter EXPORT CODE [DOCUMENT]"
//
// Without a setting iReadCardBas answers -11 (no reader of this make) and the
// HSM steps answer -1. A text of 1,024 bytes or more fills the whole buffer
// with no NUL, as a faulty driver would.
//
// What the driver does not understand it says on standard error, once per
// load, and answers as if the setting were not there: a file named that
// cannot be read, a section or key it does not read (the settings below), a
// code that is not a whole decimal number in the range of int. A typo must
// never turn a planned failure into a card read.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#include "abi/reader_driver_abi.h"
#include "sim/byte_escapes.h"
#include "text/ini_file.h"

#ifdef SIM_WITH_REENTRY
#include "sim/reentry.h"
#endif

#ifndef SIM_SLOT
#error "SIM_SLOT names the driver slot this build serves"
#endif

// The convention is the ABI's; the build may ask for __cdecl instead
// (TOLVAR_DRIVER_CALL), as a vendor's mistaken build has it.
#if defined(_WIN32)
#define SIM_EXPORT extern "C"
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr std::size_t kBufferSize = TOLVAR_DRIVER_BUFFER_SIZE;
constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);
// The longest wait a delay setting may ask for: a minute.
constexpr long kMaxDelayMs = 60 * 1000;
// The furthest a driver may be told to write past its buffer.
constexpr long kMaxOverrun = 1024 * 1024;

// Plain C I/O and formatting only: the C++ stream and to_string templates
// bring GNU unique symbols, which would keep the library from ever unloading
// and hide the load and free order that tests check.
std::string Number(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", n);
    return text;
}

const std::string kSlot = Number(SIM_SLOT);

// Every setting the drivers read, the one list that reading the file and
// checking it both take. A new setting is one line here.
//
// An entry point's own settings, in its slot's section ([slot1] for slot 1):
// the entry point's name followed by one of these endings.
constexpr char kSlotSectionPrefix[] = "slot";
constexpr char kCodeSetting[] = "";
constexpr char kTextSetting[] = ".text";
constexpr char kDelayMsSetting[] = ".delay_ms";
constexpr char kHoldCancelSetting[] = ".hold_cancel";
constexpr char kOverrunSetting[] = ".overrun";
constexpr char kReenterSetting[] = ".reenter";
constexpr char kReenterForkedSetting[] = ".reenter_forked";
constexpr const char* kEntryPointSettings[] = {kCodeSetting,    kTextSetting,    kDelayMsSetting,      kHoldCancelSetting,
                                               kOverrunSetting, kReenterSetting, kReenterForkedSetting};
constexpr const char* kEntryPoints[] = {TOLVAR_DRIVER_READ_CARD_BAS, TOLVAR_DRIVER_HSM_STEP1, TOLVAR_DRIVER_HSM_STEP2};
constexpr const char* kSlotBaseNames[] = {TOLVAR_DRIVER_SLOT_BASE_NAMES};
constexpr int kSlotCount = static_cast<int>(sizeof kSlotBaseNames / sizeof kSlotBaseNames[0]);

// The settings of the other sections, one key each.
struct SectionKey {
    const char* section;
    const char* key;
};
constexpr SectionKey kReenterLibrary = {"reenter", "library"};
constexpr SectionKey kLogFile = {"log", "file"};
constexpr SectionKey kSectionSettings[] = {kReenterLibrary, kLogFile};

std::string Section() { return kSlotSectionPrefix + kSlot; }

bool IsSlotSection(const std::string& name) {
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        if (tolvar::text::SameIniName(name, kSlotSectionPrefix + Number(slot))) return true;
    }
    return false;
}

bool IsKnownSection(const std::string& name) {
    if (IsSlotSection(name)) return true;
    for (const SectionKey& known : kSectionSettings) {
        if (tolvar::text::SameIniName(name, known.section)) return true;
    }
    return false;
}

bool IsKnownKey(const std::string& section, const std::string& key) {
    using tolvar::text::SameIniName;
    if (IsSlotSection(section)) {
        for (const char* entryPoint : kEntryPoints) {
            for (const char* ending : kEntryPointSettings) {
                if (SameIniName(key, std::string(entryPoint) + ending)) return true;
            }
        }
        return false;
    }
    for (const SectionKey& known : kSectionSettings) {
        if (SameIniName(section, known.section) && SameIniName(key, known.key)) return true;
    }
    return false;
}

// What this load has said already: each line once, however many calls.
std::string g_said;

void Say(const std::string& what) {
    std::string line = "simulated driver, slot " + kSlot + ": " + what + "\n";
    if (g_said.find(line) != std::string::npos) return;
    g_said += line;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

constexpr char kCommentStart = ';';

// The sections and keys of the file that no driver reads. Keys of the other
// slots' sections are theirs to tell.
void CheckNames(const std::string& settings, const std::string& path) {
    for (const auto& section : tolvar::text::ListIniNames(settings)) {
        if (!IsKnownSection(section.name)) {
            Say(path + ": section [" + section.name + "] is not one the simulated drivers read");
            continue;
        }
        if (IsSlotSection(section.name) && !tolvar::text::SameIniName(section.name, Section())) continue;
        for (const std::string& key : section.keys) {
            // The reader takes a comment line for a key: it names no setting.
            if (!key.empty() && key[0] == kCommentStart) continue;
            if (!IsKnownKey(section.name, key)) {
                Say(path + ": key \"" + key + "\" in [" + section.name + "] is not one the simulated drivers read");
            }
        }
    }
}

std::string Settings() {
    const char* path = std::getenv("TOLVAR_SIM_DRIVERS");
    if (!path) return {};
    std::FILE* in = std::fopen(path, "rb");
    if (!in) {
        Say(std::string("TOLVAR_SIM_DRIVERS=") + path + " cannot be read (" + std::strerror(errno) +
            "): every entry point gives its default");
        return {};
    }
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
    std::fclose(in);
    CheckNames(text, path);
    return text;
}

std::string Setting(const std::string& settings, const std::string& section, const std::string& key) {
    return tolvar::text::FindIniValue(settings, section, key, kNoCut);
}

std::string Setting(const std::string& settings, const SectionKey& setting) {
    return Setting(settings, setting.section, setting.key);
}

// One of the entry point's own settings (an ending of kEntryPointSettings).
std::string EntryPointSetting(const std::string& settings, const char* entryPoint, const char* ending) {
    return Setting(settings, Section(), std::string(entryPoint) + ending);
}

// An entry point's code: the setting as a whole decimal number in the range
// of int, else (said once) the default.
int Code(const std::string& setting, const char* entryPoint, int fallback) {
    if (setting.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    long code = std::strtol(setting.c_str(), &end, 10);
    if (end == setting.c_str() || *end != '\0' || errno == ERANGE || code < INT_MIN || code > INT_MAX) {
        Say(std::string(entryPoint) + "=" + setting + " is not a whole number in the range of int: it answers " +
            Number(fallback));
        return fallback;
    }
    return static_cast<int>(code);
}


void Log(const std::string& event) {
    std::string file = Setting(Settings(), kLogFile);
    if (file.empty()) return;
    if (std::FILE* log = std::fopen(file.c_str(), "ab")) {
        std::fprintf(log, "%s\n", event.c_str());
        std::fclose(log);
    }
}

// A whole number from 0 to `most` in `unit`, 0 when the setting is absent;
// another value is reported and counts as 0 (`none` says what that means).
long BoundedSetting(const std::string& settings, const char* entryPoint, const char* ending, long most,
                    const char* unit, const char* none) {
    std::string value = EntryPointSetting(settings, entryPoint, ending);
    if (value.empty()) return 0;
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(value.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && number >= 0 && number <= most) return number;
    Say(std::string(entryPoint) + ending + "=" + value + " is not a whole number of " + unit + " from 0 to " + Number(most) + ": " + none);
    return 0;
}

// The entry point's delay in milliseconds.
long DelayMs(const std::string& settings, const char* entryPoint) {
    return BoundedSetting(settings, entryPoint, kDelayMsSetting, kMaxDelayMs, "milliseconds", "no wait");
}

// How many bytes the entry point writes past its buffer.
long OverrunBytes(const std::string& settings, const char* entryPoint) {
    return BoundedSetting(settings, entryPoint, kOverrunSetting, kMaxOverrun, "bytes", "no overrun");
}

// A plain sleep: on POSIX a cancellation point, as a real driver's wait for a
// card usually is.
void Wait(long ms) {
    if (ms <= 0) return;
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(ms));
#else
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
#endif
}

// The entry point's wait, as its settings ask; with hold_cancel, a cancel
// that comes meanwhile stays pending when the driver returns. One call of
// Wait: the sanitizer build then unwinds a cancelled wait as it always has.
void Pause(const std::string& settings, const char* entryPoint) {
#if !defined(_WIN32)
    const bool holdCancel = EntryPointSetting(settings, entryPoint, kHoldCancelSetting) == "1";
    int state = PTHREAD_CANCEL_ENABLE;
    if (holdCancel) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
#endif
    Wait(DelayMs(settings, entryPoint));
#if !defined(_WIN32)
    if (holdCancel) pthread_setcancelstate(state, nullptr);
#endif
}

int Answer(const char* entryPoint, int fallback, char* out) {
    std::string settings = Settings();
    Pause(settings, entryPoint);
#ifdef SIM_WITH_REENTRY
    std::string exportName = EntryPointSetting(settings, entryPoint, kReenterSetting);
    if (!exportName.empty()) {
        const std::string library = Setting(settings, kReenterLibrary);
        const bool inChild = EntryPointSetting(settings, entryPoint, kReenterForkedSetting) == "1";
        Log(inChild ? tolvar::sim::CallBackInChild(library, exportName) : tolvar::sim::CallBack(library, exportName));
    }
#endif
    std::string code = EntryPointSetting(settings, entryPoint, kCodeSetting);
    std::string text = tolvar::sim::UnescapeBytes(EntryPointSetting(settings, entryPoint, kTextSetting));
    if (out) {
        std::size_t n = text.size() + 1 < kBufferSize ? text.size() + 1 : kBufferSize;
        text.push_back('\0');
        std::memcpy(out, text.data(), n);  // no NUL when the text fills the buffer
        // Byte by byte, as a driver's own loop writes: a sanitizer's memset
        // checks the whole range first and could report what lies past a
        // guard page instead of faulting at it.
        volatile char* past = out + kBufferSize;
        const long overrun = OverrunBytes(settings, entryPoint);
        for (long i = 0; i < overrun; ++i) past[i] = 'A';
    }
    return Code(code, entryPoint, fallback);
}

struct LoadLogger {
    LoadLogger() { Log("load " + kSlot); }
    ~LoadLogger() { Log("free " + kSlot); }
} g_loadLogger;

}  // namespace

#ifndef SIM_WITHOUT_READ
SIM_EXPORT int TOLVAR_DRIVER_CALL iReadCardBas(int cardType, char* out) {
    Log(TOLVAR_DRIVER_READ_CARD_BAS " " + kSlot + " " + Number(cardType));
    return Answer(TOLVAR_DRIVER_READ_CARD_BAS, TOLVAR_DRIVER_NO_READER, out);
}
#endif

#ifndef SIM_WITHOUT_HSM_STEPS
SIM_EXPORT int TOLVAR_DRIVER_CALL iReadCardBas_HSM_Step1(int cardType, char* out) {
    Log(TOLVAR_DRIVER_HSM_STEP1 " " + kSlot + " " + Number(cardType));
    return Answer(TOLVAR_DRIVER_HSM_STEP1, -1, out);
}

SIM_EXPORT int TOLVAR_DRIVER_CALL iReadCardBas_HSM_Step2(char* input, char* out) {
    Log(TOLVAR_DRIVER_HSM_STEP2 " " + kSlot + " " + (input ? input : "(null)"));
    return Answer(TOLVAR_DRIVER_HSM_STEP2, -1, out);
}
#endif
