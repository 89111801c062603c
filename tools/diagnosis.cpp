#include "tools/diagnosis.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <utility>

#include "drivers/reader_driver.h"
#include "flow/config.h"
#include "flow/read_order.h"
#include "flow/result_codes.h"
#include "hsm/hsm_service_call.h"
#include "hsm/service_text.h"
#include "json/uncommon_character_store.h"
#include "json/uncommon_characters.h"
#include "platform/tls.h"
#include "text/gbk.h"
#include "text/gbk_backslash_characters.h"
#include "text/ini_file.h"
#include "tools/os/inspection.h"

namespace tolvar::tools {
namespace {

using flow::ReadCardConfig;

constexpr char kReadCardExport[] = "Tolvar_ReadCard";
constexpr char kTestConnectExport[] = "TestConnect";
// Windows' codes for a DLL that is there but will not load.
constexpr unsigned long kWindowsModuleNotFound = 126;
constexpr unsigned long kWindowsBadExeFormat = 193;
// The Linux loader's words for a library of the other word size.
constexpr char kLinuxWrongElfClass[] = "wrong ELF class";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
std::string Code(int code) { return std::to_string(code); }

class Report {
public:
    explicit Report(std::vector<Finding>& findings) : findings_(findings) {}
    void operator()(Level level, const std::string& topic, const std::string& text) {
        findings_.push_back({level, topic, text});
    }

private:
    std::vector<Finding>& findings_;
};

// The code a card read would end with here (see PredictedCode). Some
// endings come whatever the readers answer.
struct Prediction {
    int code = 0;
    bool whateverReadersAnswer = false;
};

// --- the configuration -----------------------------------------------------

std::string Lowered(std::string_view name) {
    std::string out;
    for (char c : name) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// Names the reader will not match but a person meant: the same letters
// and digits once blanks and punctuation are gone, or one letter off.
bool LooksMeantFor(std::string_view written, std::string_view name) {
    auto squash = [](std::string_view s) {
        std::string out;
        for (char c : s)
            if (std::isalnum(static_cast<unsigned char>(c)))
                out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        return out;
    };
    if (squash(written) == squash(name)) return true;
    const std::string a = Lowered(written), b = Lowered(name);
    if (b.size() < 3 || (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > 1) return false;
    // One insertion, deletion or substitution.
    std::size_t i = 0, j = 0, edits = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) { ++i; ++j; continue; }
        if (++edits > 1) return false;
        if (a.size() > b.size()) ++i;
        else if (a.size() < b.size()) ++j;
        else { ++i; ++j; }
    }
    return edits + (a.size() - i) + (b.size() - j) <= 1;
}

// The file's bytes, "" when they cannot be read. A directory of that name
// passes the library's existence test, and a stream would throw reading it.
std::string FileText(const std::string& path) {
    std::string text;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
    std::fclose(in);
    return text;
}

std::string HexByte(unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

// A file that is not plain GBK reads alike on both builds only where both
// convert it alike: say what it is.
void CheckEncoding(const std::string& text, Report& report) {
    const char* bom = nullptr;
    switch (text::DetectIniEncoding(text)) {
        case text::IniEncoding::Ansi: break;
        case text::IniEncoding::Utf8: bom = "UTF-8"; break;
        case text::IniEncoding::Utf16Le: bom = "UTF-16LE"; break;
        case text::IniEncoding::Utf16Be: bom = "UTF-16BE"; break;
    }
    if (bom) {
        report(Level::Warn, "config", std::string("hsmconfig.ini begins with a ") + bom +
                                          " byte-order mark: the reader converts it to GBK, characters GBK lacks "
                                          "read as Windows' look-alike (\"2\" for a superscript two) or \"?\"; save it as GBK (ANSI)");
        return;
    }
    // The first byte that is neither ASCII nor part of a GBK character: the
    // reader reads it as "?", together with the byte after it.
    const std::size_t bad = text::FirstBrokenGbkCharacter(text);
    if (bad == std::string_view::npos) return;
    // Lines as an editor counts them: CR LF, CR alone and LF alone each end one.
    int line = 1;
    for (std::size_t at = 0; at < bad; ++at)
        if (text[at] == '\n' || (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'))) ++line;
    report(Level::Warn, "config", "hsmconfig.ini line " + Code(static_cast<int>(line)) + " holds bytes that are "
                                      "neither ASCII nor GBK (" + HexByte(static_cast<unsigned char>(text[bad])) +
                                      " at byte " + Code(static_cast<int>(bad)) +
                                      "): the reader reads such a byte and the byte after it, a line end too, "
                                      "as one \"?\"; save it as GBK (ANSI)");
}

void CheckNames(const std::string& path, Report& report) {
    const std::string text = FileText(path);
    CheckEncoding(text, report);
    std::vector<std::string> seen;  // sections already met: the reader reads only the first
    for (const text::IniSectionNames& section : text::ListIniNames(text::IniTextInAnsi(text, platform::WideToAnsi))) {
        bool known = false;
        for (const flow::Setting& s : flow::kSettings)
            known = known || text::SameIniName(section.name, s.entry.section);
        if (!known) {
            for (std::size_t row = 0; row < std::size(flow::kSettings); ++row) {
                const char* wanted = flow::kSettings[row].entry.section;
                // Each section once, though several settings are in it.
                const bool named = std::any_of(std::begin(flow::kSettings), std::begin(flow::kSettings) + row,
                                               [&](const flow::Setting& s) { return std::string_view(s.entry.section) == wanted; });
                if (!named && LooksMeantFor(section.name, wanted))
                    report(Level::Warn, "config",
                           "section [" + section.name + "] is not [" + wanted +
                               "] to the reader: its keys are not read");
            }
            continue;
        }
        bool repeated = std::any_of(seen.begin(), seen.end(),
                                    [&](const std::string& s) { return text::SameIniName(s, section.name); });
        seen.push_back(section.name);
        if (repeated) {
            report(Level::Warn, "config",
                   "a second [" + section.name + "] section: the reader reads only the first");
            continue;
        }
        auto inSection = [&](const char* name) {
            return std::any_of(section.keys.begin(), section.keys.end(),
                               [&](const std::string& key) { return text::SameIniName(key, name); });
        };
        for (const std::string& key : section.keys) {
            bool matches = false;
            for (const flow::Setting& s : flow::kSettings)
                matches = matches || (text::SameIniName(section.name, s.entry.section) &&
                                      text::SameIniName(key, s.entry.key));
            if (matches) continue;
            for (const flow::Setting& s : flow::kSettings)
                if (text::SameIniName(section.name, s.entry.section) && LooksMeantFor(key, s.entry.key))
                    report(Level::Warn, "config",
                           "key " + Quoted(key) + " in [" + section.name + "] is not " + s.entry.key + " to the reader" +
                               (inSection(s.entry.key) ? " and is not read" : ": " + std::string(s.entry.key) + " reads as empty"));
        }
    }
}

bool IsDecimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

void CheckValues(const ReadCardConfig& config, const Prediction& prediction, Report& report) {
    for (const flow::Setting& s : flow::kSettings)
        if (const std::string& value = config.*s.value; value.find(';') != std::string::npos)
            report(Level::Warn, "config", std::string(s.entry.key) + "=" + Quoted(value) +
                                              ": a \";\" after a value is part of the value, not a comment");
    const flow::ReadCardPlan plan = flow::Interpret(config);
    const bool hsmRead = plan.hsm == flow::HsmMode::WithFallback;
    if (plan.hsm != flow::HsmMode::BadSetting)
        report(Level::Ok, "config", "HSM=" + Quoted(config.hsm) + (hsmRead ? ": direct read, HSM-assisted when the driver asks" : ": direct read only"));
    else
        // The read checks HSM only once a driver has answered.
        report(Level::Fail, "config", "HSM=" + Quoted(config.hsm) + " is neither \"0\" nor \"1\": a card read ends " +
                                          Code(flow::kBadHsmSetting) + " once a driver has answered" +
                                          (prediction.code == flow::kBadHsmSetting ? std::string()
                                           : prediction.whateverReadersAnswer
                                               ? "; this workstation's reads end " + Code(prediction.code) + " first"
                                               : "; with no reader attached it ends " + Code(prediction.code) + " first"));

    // Only an HSM-assisted read uses the endpoint.
    const Level endpointLevel = hsmRead ? Level::Fail : Level::Warn;
    const std::string unused = hsmRead ? "" : " (unused while HSM is not \"1\")";
    // A ":" or "/" in the HostName leaves the endpoint without a port the
    // service call takes, whatever the Port says: that is the HostName's
    // finding, and the Port is judged on its own.
    const std::size_t separator = config.hostName.find_first_of(":/");
    if (config.hostName.empty())
        report(endpointLevel, "config", "HostName is empty: the HSM service cannot be reached" + unused);
    else if (separator != std::string::npos)
        report(endpointLevel, "config",
               "HostName=" + Quoted(config.hostName) + " holds a \"" + config.hostName[separator] +
                   "\": the endpoint names no port the service call takes" + unused);
    else
        report(Level::Ok, "config", "HostName=" + Quoted(config.hostName));
    // The port as the service call takes it from the endpoint: all digits,
    // 1 to 65535, or no connection is tried.
    const std::string judged = separator == std::string::npos
                                   ? config.endpoint
                                   : "http://host:" + config.port + flow::kServicePath;
    const int port = hsm::ServiceAddressOf(judged).port;
    const bool usable = hsm::IsServicePort(port);
    if (!usable) {
        report(endpointLevel, "config",
               (config.port.empty() ? std::string("Port is empty: the HSM service cannot be reached")
                                    : "Port=" + Quoted(config.port) + " is " + hsm::kNotAPortMessage) +
                   unused);
    } else {
        report(Level::Ok, "config", "Port=" + Quoted(config.port));
    }
    if (hsm::IsSingleEndpoint(config.endpoint))
        report(Level::Ok, "config", "endpoint " + config.endpoint);
    else
        report(endpointLevel, "config", "endpoint " + config.endpoint +
                                            " holds a blank: the service call takes it for several endpoints, "
                                            "none of them this one" + unused);
    // A TLS setting the call cannot follow fails it before any connection.
    if (const std::string refusal = flow::ServiceTrustOf(config, std::string()).refusal; !refusal.empty())
        report(endpointLevel, "config", refusal + ": the service call fails, connecting nowhere" + unused);

    if (!plan.slot) {
        report(Level::Ok, "config", "search=\"0\": the slots are probed in order, 1 to 4");
        return;
    }
    const int slot = *plan.slot;
    const bool plainSlot = config.search.size() == 1 && IsDecimal(config.search);
    if (slot >= drivers::kFirstSlot && slot <= drivers::kLastSlot && plainSlot)
        report(Level::Ok, "config", "search=" + Quoted(config.search) + " selects slot " + Code(slot));
    else if (slot >= drivers::kFirstSlot && slot <= drivers::kLastSlot)
        report(Level::Warn, "config", "search=" + Quoted(config.search) + " is not a plain slot number: the read "
                                          "takes its leading digits and selects slot " + Code(slot) +
                                          "; write search=" + Code(slot));
    else
        // Only the text "0" probes; any other text is read by its leading
        // digits, so "00" is the number 0, which names no slot.
        report(Level::Fail, "config", "search=" + Quoted(config.search) + " reads as slot " + Code(slot) +
                                          ", not 1 to 4 (only the text \"0\" probes): every card read ends " +
                                          Code(flow::kDriverLoadFailed) +
                                          "; write search=0 to probe, or the slot number, 1 to 4");
}

// --- the driver slots ------------------------------------------------------

std::string WhereFound(platform::LibraryLocation location) {
    return location == platform::LibraryLocation::BesideModule ? "beside the library" : "not found beside the library";
}

// The system's reason, with what it usually means on a workstation.
std::string WhyNotLoaded(const platform::LibraryLoad& load) {
    if (load.location == platform::LibraryLocation::NotFound) return "no file of that name";
    std::string why = load.systemReason;
    if (load.systemError == kWindowsModuleNotFound && load.location != platform::LibraryLocation::NotFound)
        why += ": a DLL it depends on is missing";
    else if (load.systemError == kWindowsBadExeFormat)
        why += ": not a 32-bit Windows DLL (a driver of the wrong architecture?)";
    else if (why.find(kLinuxWrongElfClass) != std::string::npos)
        why += ": built for the other word size (a 32-bit driver on a 64-bit system, or the reverse): "
               "the vendor's driver for this system's architecture is needed";
    return why;
}

std::string EntryPointList(const drivers::EntryPoints& entries) {
    std::string has, lacks;
    auto add = [&](bool present, const char* name) {
        std::string& list = present ? has : lacks;
        list += (list.empty() ? "" : ", ") + std::string(name);
    };
    add(entries.readCardBas, TOLVAR_DRIVER_READ_CARD_BAS);
    add(entries.step1, TOLVAR_DRIVER_HSM_STEP1);
    add(entries.step2, TOLVAR_DRIVER_HSM_STEP2);
    std::string text = has.empty() ? "exports none of the entry points" : "exports " + has;
    return lacks.empty() || has.empty() ? text : text + "; lacks " + lacks;
}

// A simulated driver answers from a settings file named in the environment;
// a vendor's never names that variable.
constexpr char kSimulatedDriverMark[] = "TOLVAR_SIM_DRIVERS";

bool IsSimulatedDriver(const std::string& path) {
    return FileText(path).find(kSimulatedDriverMark) != std::string::npos;
}

// One slot as the library binds it, bound and released again at once.
struct SlotState {
    int slot = 0;
    std::string fileName;
    platform::LibraryLoad load;  // its handle is freed
    bool bound = false;          // loads and exports iReadCardBas: the read can use it
    drivers::EntryPoints entryPoints;
    bool simulated = false;
    std::string loadedFrom;      // the folder of the copy that loaded
    std::string shortage;        // why the system could not load it now ("" when it could try)
    // Where the system's search would find one of the name: the library
    // once loaded that copy, and loads none but its own now.
    std::string elsewhere;
};

std::vector<SlotState> BindSlots(platform::LibraryHandle library, const std::string& moduleDirectory) {
    std::vector<SlotState> slots;
    for (int slot = drivers::kFirstSlot; slot <= drivers::kLastSlot; ++slot) {
        SlotState state;
        state.slot = slot;
        drivers::DriverBinding binding;
        try {
            binding = drivers::ReaderDriver::Bind(slot, moduleDirectory);
        } catch (const platform::ResourceShortage& e) {
            // The read that tries this slot ends as out of memory.
            state.fileName = drivers::DriverFileName(slot);
            state.shortage = e.what();
            slots.push_back(std::move(state));
            continue;
        }
        state.fileName = binding.fileName;
        state.bound = binding.driver.has_value();
        if (!state.bound && !state.fileName.empty())
            state.elsewhere = os::FolderBySystemSearch(library, state.fileName);
        state.entryPoints = state.bound ? binding.driver->ResolveEntryPoints() : binding.nonDriverEntryPoints;
        if (state.bound) {  // a library without iReadCardBas is freed already
            state.loadedFrom = platform::LoadedModuleDirectory(binding.load.handle);
            // Beside the library, where a vendor's driver belongs.
            state.simulated = IsSimulatedDriver(state.loadedFrom + binding.fileName);
        }
        binding.driver.reset();
        state.load = std::move(binding.load);
        slots.push_back(std::move(state));
    }
    return slots;
}

// The code a card read ends with on this workstation when no reader is
// attached (every driver answers "no reader"), found by the read's own order
// (flow/read_order.h) with the slots as BindSlots found them.
Prediction PredictedCode(const std::optional<ReadCardConfig>& config, const std::vector<SlotState>& slots) {
    if (!config) return {flow::kConfigMissing, true};
    const flow::ReadCardPlan plan = flow::Interpret(*config);
    auto state = [&](int slot) -> const SlotState* {
        if (slot < drivers::kFirstSlot || slot > drivers::kLastSlot) return nullptr;
        return &slots[static_cast<std::size_t>(slot - drivers::kFirstSlot)];
    };
    auto bind = [&](int slot) -> const SlotState* {
        const SlotState* found = state(slot);
        return found && found->bound ? found : nullptr;
    };
    const drivers::Probed<const SlotState*> bound =
        flow::BindForRead(plan.slot, bind, [](const SlotState&) { return false; });
    const flow::ReadDecision next = flow::NextStep(bound.status, false, plan.hsm, drivers::kNoReaderResult);
    // A slot that does not bind ends the read before any driver answers when
    // it is the selected one or the first probed; a bad HSM setting ends it
    // whatever the driver answers.
    const bool failedFirst = bound.status == drivers::ProbeStatus::LoadFailed && (plan.slot || bound.slot == drivers::kFirstSlot);
    const bool whatever = failedFirst || next.step == flow::ReadStep::BadHsmSetting;
    // A library the system could not load now ends the read as out of memory.
    if (const SlotState* failed = state(bound.slot); bound.status == drivers::ProbeStatus::LoadFailed && failed &&
                                                      !failed->shortage.empty())
        return {flow::kOutOfMemory, whatever};
    return {next.code, whatever};
}

void ReportPrediction(const Prediction& prediction, Report& report) {
    if (prediction.whateverReadersAnswer) {
        report(Level::Fail, "prediction", "card read: ends " + Code(prediction.code) + ", whatever the readers answer");
        return;
    }
    std::string text = "card read: with no reader attached it ends " + Code(prediction.code);
    if (prediction.code == drivers::kNoReaderResult) text += ", the selected driver's own answer";
    if (prediction.code == flow::kDriverLoadFailed) {
        report(Level::Warn, "prediction", text + "; a reader that answers in an earlier slot gives the code of its own read");
    } else {
        report(Level::Ok, "prediction", text + "; a reader that answers gives the code of its own read");
    }
}

// With search "0" and no driver in slot 1, the first later slot whose
// driver binds: a workstation with its vendor's driver alone sets search to
// it (0 when there is none).
int FirstBoundSlotAfterTheFirst(const std::vector<SlotState>& slots) {
    for (const SlotState& state : slots)
        if (state.slot > drivers::kFirstSlot && state.bound) return state.slot;
    return 0;
}

void CheckSlots(const std::vector<SlotState>& slots, const std::optional<ReadCardConfig>& config,
                Report& report) {
    // Without a configuration the slots are judged as the probe takes them.
    // A plan, not an optional one: the Windows release build's optimiser
    // takes the slot inside an optional plan for unset (-Wmaybe-uninitialized).
    const flow::ReadCardPlan plan =
        config ? flow::Interpret(*config) : flow::ReadCardPlan{flow::HsmMode::BadSetting, std::nullopt};
    const bool probe = !plan.slot;
    const int boundLater = FirstBoundSlotAfterTheFirst(slots);
    const int selected = plan.slot.value_or(0);
    const bool hsmRead = plan.hsm == flow::HsmMode::WithFallback;
    for (const SlotState& state : slots) {
        const int slot = state.slot;
        const std::string topic = "slot" + Code(slot);
        std::string text = "slot " + Code(slot) + " " + state.fileName + ": ";
        // Without a configuration a card read ends before it binds a driver.
        const bool used = config && (probe || slot == selected);
        const std::string role = probe ? "" : used ? " (selected by search)" : " (card reads do not use it: search selects another)";
        if (!state.shortage.empty()) {
            report(used ? Level::Fail : Level::Warn, topic,
                   text + "the system lacks the resources to load it (" + state.shortage + ")" + role + "; " +
                       (used ? "a card read" : "TestConnect's probe") + " that tries it ends " +
                       Code(flow::kOutOfMemory) + " while it does");
            continue;
        }
        const bool bound = state.bound;
        text += WhereFound(state.load.location);
        if (!state.load.handle) {
            if (state.load.location != platform::LibraryLocation::NotFound)
                text += ", does not load: " + WhyNotLoaded(state.load);
        } else {
            text += ", loads; " + EntryPointList(state.entryPoints);
            if (!bound) text += ": not a reader driver";
        }
        text += role;
        // A workstation that relied on the system's search is mended in one step.
        if (!state.elsewhere.empty()) text += "; found in " + state.elsewhere + ": copy it beside the library";
        // TestConnect always probes, and the probe stops at the first slot
        // that does not bind; a card read probes only with search "0".
        const std::string failed = Code(flow::kDriverLoadFailed);
        const std::string earlier = slot > drivers::kFirstSlot ? " when no earlier slot's reader answers" : "";
        if (bound) {
            std::string surprises;
            if (used && hsmRead && !(state.entryPoints.step1 && state.entryPoints.step2))
                surprises += "; a read it hands to the HSM ends as a failed direct read";
            if (state.simulated) surprises += "; a simulated driver, never to be left on a workstation";
            report(surprises.empty() ? Level::Ok : Level::Warn, topic, text + surprises);
        } else if (used && (!probe || slot == drivers::kFirstSlot)) {
            const bool vendorsAlone = probe && boundLater && state.load.location == platform::LibraryLocation::NotFound;
            report(Level::Fail, topic,
                   text + "; every card read ends " + failed +
                       (vendorsAlone ? " while search is \"0\": set search=" + Code(boundLater) +
                                           " to read with slot " + Code(boundLater) + "'s driver"
                                     : std::string()));
        }
        else if (used)
            report(Level::Warn, topic, text + "; the probe ends " + failed + " here" + earlier);
        else
            report(Level::Warn, topic, text + "; TestConnect's probe ends " + failed + " here" + earlier);
    }
}

// --- who else can write what the library runs -------------------------------

// The library, its folder, hsmconfig.ini and each driver that loads: another user
// who can write one can put code into the host or point its reads elsewhere.
void CheckWriters(const std::string& libraryPath, const std::string& moduleDirectory, const std::string& configPath,
                  const std::string& caFilePath, const std::vector<SlotState>& slots, Report& report) {
    const std::string why = " can be written by other users (";
    if (const std::string who = os::WritableByOthers(libraryPath); !who.empty())
        report(Level::Warn, "library", "library " + libraryPath + why + who +
                                           "): what they write into it runs inside the host");
    if (const std::string who = os::WritableByOthers(moduleDirectory); !who.empty())
        report(Level::Warn, "library", "library folder " + moduleDirectory + why + who +
                                           "): they can put drivers and a hsmconfig.ini of their own beside the library");
    if (const std::string who = os::WritableByOthers(configPath); !who.empty())
        report(Level::Warn, "config", "configuration " + configPath + why + who +
                                          "): they can change where and how cards are read");
    // Whoever writes the CA file decides which service the reads trust with
    // the card's values.
    if (!caFilePath.empty())
        if (const std::string who = os::WritableByOthers(caFilePath); !who.empty())
            report(Level::Warn, "config", "TLSCAFile " + caFilePath + why + who +
                                              "): they can make the reads trust a service of their own");
    for (const SlotState& state : slots) {
        if (!state.load.handle) continue;
        const std::string who = os::WritableByOthers(state.loadedFrom + state.fileName);
        if (!who.empty())
            report(Level::Warn, "slot" + Code(state.slot), "slot " + Code(state.slot) + " " + state.loadedFrom +
                                                               state.fileName + why + who +
                                                               "): what they write into it runs inside the host");
    }
}

// --- the system's code page -------------------------------------------------

// The Windows library converts with the system's ANSI code page, as the
// drivers write theirs; every GBK text it reads or writes assumes 936.
constexpr unsigned kGbkCodePage = 936;

void CheckCodePage(Report& report) {
    const unsigned codePage = os::SystemAnsiCodePage();
    if (codePage == 0) return;  // no system code page in the library's way
    if (codePage == kGbkCodePage) {
        report(Level::Ok, "codepage", "ANSI code page 936 (GBK)");
        return;
    }
    report(Level::Fail, "codepage",
           "ANSI code page " + std::to_string(codePage) +
               ", not 936 (GBK): the library converts with it where a text changes form: the HSM request "
               "and reply, the uncommon-character list, a card field holding a GBK character whose second byte "
               "is 0x7C (\"|\"), which splits the field, and the system's messages come out wrong; "
               "set Control Panel, Region, "
               "Administrative, \"Language for non-Unicode programs\" to Chinese (Simplified) and restart");
}

// --- the HSM service and the uncommon-character list ----------------------

// The service's certificate, for the technician to compare with what the
// service should present: a handshake of the diagnosis's own, made by the
// read's steps (the look-up, the connect, the TLS start with the read's
// trust and host name, each within the read's bounds). Nothing when no
// certificate came: the verdict's finding says why.
void ReportServiceCertificate(const std::string& endpoint, const hsm::ServiceTrust& trust, Report& report) {
    using Clock = std::chrono::steady_clock;
    const hsm::ServiceAddress service = hsm::ServiceAddressOf(endpoint);
    const platform::Deadline connectBy = Clock::now() + std::chrono::seconds(hsm::kConnectTimeoutSeconds);
    const platform::HostAddress address = platform::LookUpHost(service.host, connectBy);
    if (!address.found || !hsm::IsServicePort(service.port)) return;
    const platform::Connection connection =
        platform::ConnectTcp(address.address, static_cast<std::uint16_t>(service.port), connectBy);
    if (connection.socket == platform::kNoSocket) return;
    const platform::TlsStart start =
        platform::StartTls(connection.socket, service.host, trust.caFilePath,
                           Clock::now() + std::chrono::seconds(hsm::kConnectTimeoutSeconds));
    platform::EndTls(start.channel);
    platform::CloseSocket(connection.socket);
    if (!start.peer) return;
    const platform::TlsCertificateInfo& peer = *start.peer;
    std::string names;
    for (const std::string& name : peer.names) names += (names.empty() ? "" : ", ") + name;
    // The service's words, with their control bytes as \xHH: one line each.
    report(start.check == platform::TlsCheck::Passed ? Level::Ok : Level::Warn, "hsm",
           "HSM service certificate: subject " + Quoted(hsm::ConsoleText(peer.subject)) + ", issuer " +
               Quoted(hsm::ConsoleText(peer.issuer)) + ", names " +
               (names.empty() ? std::string("none") : hsm::ConsoleText(names)) + ", valid from " +
               peer.notBefore + " to " + peer.notAfter + " UTC");
}

void CheckHsmService(const ReadCardConfig& config, const std::string& moduleDirectory, Report& report) {
    if (flow::Interpret(config).hsm != flow::HsmMode::WithFallback) {
        report(Level::Ok, "hsm", "HSM service: not used (HSM is not \"1\")");
        return;
    }
    if (!hsm::IsSingleEndpoint(config.endpoint)) {
        report(Level::Fail, "hsm", "HSM service " + config.endpoint + ": no connection tried: the service call "
                                   "would not use this endpoint (it holds a blank)");
        return;
    }
    if (hsm::ServiceAddressOf(config.endpoint).host.empty()) {
        report(Level::Fail, "hsm", "HSM service " + config.endpoint + ": no connection tried: the endpoint names no host");
        return;
    }
    const bool tls = config.endpoint.rfind(flow::kTlsScheme, 0) == 0;
    const std::string within = " within " + Code(hsm::kConnectTimeoutSeconds) + " s";
    // The TCP connection first, as the plain call makes it.
    const std::string plainEndpoint =
        tls ? flow::kPlainScheme + config.endpoint.substr(std::size(flow::kTlsScheme) - 1) : config.endpoint;
    const hsm::ServiceTrust trust = flow::ServiceTrustOf(config, moduleDirectory);
    if (trust.refusal.empty()) {
        hsm::ConnectOutcome connect = hsm::TryConnect(plainEndpoint);
        if (connect.result != 0) {
            report(Level::Fail, "hsm",
                   "HSM service " + config.endpoint + ": no TCP connection" + within + " (" + connect.reason +
                       "): an HSM-assisted read ends " +
                       Code(flow::FailureCode(connect.result, flow::kHsmServiceCallCodeOffset)));
            return;
        }
        report(Level::Ok, "hsm", "HSM service " + config.endpoint + ": a TCP connection opens" + within);
        if (!tls) return;
        // The read makes no connection for TLS settings it refuses; nor does this.
        ReportServiceCertificate(config.endpoint, trust, report);
    }
    // Then TLS exactly as the read starts it: its verdict and its code.
    hsm::ConnectOutcome start = hsm::TryConnect(config.endpoint, {}, trust);
    // The TLS library's words may end in a blank.
    while (!start.reason.empty() && start.reason.back() == ' ') start.reason.pop_back();
    const std::string against = trust.caFilePath.empty() ? std::string("the system's trusted roots")
                                                         : "the CA file " + trust.caFilePath;
    if (start.result == 0) {
        report(Level::Ok, "hsm", "HSM service certificate verified against " + against +
                                     ": the chain, the validity dates and the host name " +
                                     Quoted(hsm::ServiceAddressOf(config.endpoint).host) + "; TLS 1.2 or later");
        return;
    }
    report(Level::Fail, "hsm",
           "HSM service " + config.endpoint + ": no TLS session (" + hsm::ConsoleText(start.reason) +
               (trust.refusal.empty() ? "; checked against " + against : std::string()) +
               "): an HSM-assisted read ends " + Code(flow::FailureCode(start.result, flow::kHsmServiceCallCodeOffset)));
}

std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += text::GbkCharacterLength(text, at)) ++count;
    return count;
}

// The list decides which family of host reads a name holding a character
// whose second byte is 0x5C: a host that parses the document's bytes needs
// the list empty, one that decodes the document as GBK before it parses it
// needs every such character on it.
void ReportHostFamilies(Report& report, std::size_t held) {
    const std::size_t all = std::size(text::kGbkBackslashCharacters);
    const std::string count = std::to_string(held) + " of the " + std::to_string(all) +
                              " GBK characters whose second byte is 0x5C: ";
    if (held == 0) {
        report(Level::Ok, "list", "the list holds " + count +
                                      "right for hosts that parse the document's bytes (C, C++); a host that "
                                      "decodes it as GBK before it parses it (C#, Java, Python, Delphi strings) "
                                      "needs all of them: tolvar-read --install-uncommon-list");
    } else if (held == all) {
        report(Level::Ok, "list", "the list holds " + count +
                                      "right for hosts that decode the document as GBK before they parse it (C#, "
                                      "Java, Python, Delphi strings); a host that parses its bytes (C, C++) needs "
                                      "none: tolvar-read --remove-uncommon-list");
    } else {
        report(Level::Warn, "list", "the list holds " + count +
                                        "a host that decodes the document as GBK first misreads a text holding one "
                                        "of the other " + std::to_string(all - held) +
                                        ", a host that parses its bytes one holding a listed one: "
                                        "tolvar-read --install-uncommon-list (all) or --remove-uncommon-list (none)");
    }
}

void CheckUncommonCharacters(Report& report) {
    const std::string where = json::UncommonCharacterListLocation();
    const std::string text = json::ReadUncommonCharacterListText();
    const json::UncommonCharacterList list = json::SplitUncommonCharacterList(text);
    report(Level::Ok, "list", "uncommon-character list " + (where.empty() ? std::string("(nowhere to look)") : where) +
                                  ": " + Code(static_cast<int>(list.size())) + " entries");
    ReportHostFamilies(report, json::CountBackslashCharacters(list));
    if (text.empty()) return;
    for (std::string_view piece : json::ListTextPieces(text)) {
        if (json::IsRepairableEntry(piece)) continue;
        const char* why = piece.empty()                ? "empty"
                          : CharacterCount(piece) > 1 ? "longer than one character"
                                                      : "not a character whose second byte is 0x5C";
        // A control byte (a tab, a stray line end) as \xHH: it can be seen, and the finding stays one line.
        report(Level::Warn, "list", "entry " + Quoted(hsm::ConsoleText(piece)) + " is not used: " + why);
    }
}

// The configuration the existence test does not find, and how to put it back.
// A link whose target is gone (the Debian package's, to /etc/tolvar) still
// shows in a listing: name what is missing.
std::string MissingConfiguration(const std::string& configPath) {
    const std::string target = os::SymbolicLinkTarget(configPath);
    const std::string ends = ": every card read ends " + Code(flow::kConfigMissing);
    if (target.empty())
        return "configuration " + configPath + ": not found" + ends +
               "; put a hsmconfig.ini beside the library (the release's commented sample)";
    return "configuration " + configPath + ": not found: it is a link to " + target + ", which does not exist" + ends +
           "; put the sample back (Debian: apt-get install --reinstall -o Dpkg::Options::=--force-confmiss "
           "libtolvar-reader1) or write one there";
}

}  // namespace

Diagnosis Diagnose(const std::string& libraryPath, const platform::LibraryLoad& load) {
    Diagnosis diagnosis;
    Report report(diagnosis.findings);
    if (!load.handle) {
        report(Level::Fail, "library", "library " + libraryPath + ": " +
                                           (load.location == platform::LibraryLocation::NotFound
                                                ? std::string("no such file")
                                                : "does not load: " + WhyNotLoaded(load)));
        return diagnosis;
    }
    if (!platform::FindSymbol(load.handle, kReadCardExport) || !platform::FindSymbol(load.handle, kTestConnectExport)) {
        report(Level::Fail, "library", "library " + libraryPath + ": does not export " + kReadCardExport +
                                           " and " + kTestConnectExport + ": not this library");
        return diagnosis;
    }
    diagnosis.libraryLoaded = true;
    report(Level::Ok, "library", "library " + libraryPath + ", " + os::LibraryVersionText(libraryPath));
    CheckCodePage(report);
    // The copy reads nothing beside it then, and neither does the diagnosis:
    // the files the system would name are another folder's.
    if (const std::string failure = platform::LoadedModuleDirectoryFailure(load.handle); !failure.empty()) {
        report(Level::Fail, "library", failure + ": every card read ends " + Code(flow::kConfigMissing));
        ReportPrediction({flow::kConfigMissing, true}, report);
        diagnosis.predictedCode = flow::kConfigMissing;
        return diagnosis;
    }

    const std::string moduleDirectory = platform::LoadedModuleDirectory(load.handle);
    const std::string configPath = flow::ConfigPath(moduleDirectory);
    std::optional<ReadCardConfig> config;
    std::string shortage;  // why the file that is there cannot be opened now
    try {
        config = flow::ReadConfig(configPath);
    } catch (const platform::ResourceShortage& e) {
        shortage = e.what();
    }
    const std::vector<SlotState> slots = BindSlots(load.handle, moduleDirectory);
    Prediction prediction = PredictedCode(config, slots);
    if (!shortage.empty()) prediction = {flow::kOutOfMemory, true};
    if (config) {
        report(Level::Ok, "config", "configuration " + configPath);
        CheckNames(configPath, report);
        CheckValues(*config, prediction, report);
    } else if (!shortage.empty()) {
        report(Level::Fail, "config", "configuration " + configPath + ": there, but the system lacks the resources "
                                      "to open it (" + shortage + "): a card read ends " +
                                      Code(flow::kOutOfMemory) + " while it does");
    } else {
        report(Level::Fail, "config", MissingConfiguration(configPath));
    }
    CheckSlots(slots, config, report);
    const std::string caFilePath = config ? flow::ServiceTrustOf(*config, moduleDirectory).caFilePath : std::string();
    CheckWriters(libraryPath, moduleDirectory, configPath, caFilePath, slots, report);
    if (config) CheckHsmService(*config, moduleDirectory, report);
    CheckUncommonCharacters(report);
    ReportPrediction(prediction, report);
    diagnosis.predictedCode = prediction.code;
    return diagnosis;
}

bool AnyFailure(const Diagnosis& diagnosis) {
    return std::any_of(diagnosis.findings.begin(), diagnosis.findings.end(),
                       [](const Finding& f) { return f.level == Level::Fail; });
}

}  // namespace tolvar::tools
