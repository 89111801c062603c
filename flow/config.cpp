#include "flow/config.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "flow/console.h"
#include "platform/platform.h"
#include "text/decimal.h"
#include "trace/trace.h"

namespace tolvar::flow {

std::string ConfigPath() { return ConfigPath(platform::ModuleDirectory()); }

std::string ConfigPath(const std::string& moduleDirectory) {
    return moduleDirectory + "./" + kConfigFileName;
}

namespace {

template <std::size_t... Row>
std::optional<std::vector<std::string>> ReadSettings(const std::string& path, std::index_sequence<Row...>) {
    std::string refusal;
    std::optional<std::vector<std::string>> values = platform::ReadIniValues(path, {kSettings[Row].entry...}, &refusal);
    if (!refusal.empty()) trace::Trace(path + ": " + refusal + ": not read, as if missing");
    return values;
}

}  // namespace

std::optional<ReadCardConfig> ReadConfig(const std::string& path) {
    // One look at the file is the existence test and reads all four values:
    // opening it is most of what reading a value costs.
    std::optional<std::vector<std::string>> values =
        ReadSettings(path, std::make_index_sequence<std::size(kSettings)>());
    if (!values) return std::nullopt;
    ReadCardConfig config;
    for (std::size_t row = 0; row < std::size(kSettings); ++row)
        config.*kSettings[row].value = std::move((*values)[row]);
    const bool plain = config.tls.empty() || config.tls == kTlsOff;
    config.endpoint = (plain ? kPlainScheme : kTlsScheme) + config.hostName + ":" + config.port + kServicePath;
    return config;
}

std::optional<ReadCardConfig> LoadReadCardConfig() {
    if (const std::string failure = platform::ModuleDirectoryFailure(); !failure.empty()) {
        PrintUnknownConfigurationPath(failure);
        return std::nullopt;
    }
    const std::string path = ConfigPath();
    std::optional<ReadCardConfig> config;
    try {
        config = ReadConfig(path);
    } catch (const platform::ResourceShortage& shortage) {
        // The file is there but the system cannot open it now: the read ends
        // as out of memory, not as a workstation without a driver.
        PrintConfiguration(path, nullptr);
        trace::Trace(shortage.what());
        throw;
    }
    PrintConfiguration(path, config ? &*config : nullptr);
    return config;
}

namespace {

// A name inside the folder: not absolute on either system (no leading
// separator, no drive), and no ".." among its parts.
bool StaysInFolder(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.compare(start, end - start, "..") == 0) return false;
        if (end == name.size()) return true;
        start = end + 1;
    }
}

}  // namespace

hsm::ServiceTrust ServiceTrustOf(const ReadCardConfig& config, const std::string& moduleDirectory) {
    hsm::ServiceTrust trust;
    if (config.tls.empty() || config.tls == kTlsOff) return trust;
    if (config.tls != kTlsOn)
        trust.refusal = kTlsSettingRefused;
    else if (!config.tlsCaFile.empty() && !StaysInFolder(config.tlsCaFile))
        trust.refusal = kTlsCaFileRefused;
    else if (!config.tlsCaFile.empty())
        trust.caFilePath = moduleDirectory + config.tlsCaFile;
    return trust;
}

int SlotFromSearch(const std::string& search) { return text::ReadDecimal(search); }

ReadCardPlan Interpret(const ReadCardConfig& config) {
    ReadCardPlan plan{HsmMode::BadSetting, std::nullopt};
    if (config.hsm == kHsmDirectOnly) plan.hsm = HsmMode::DirectOnly;
    if (config.hsm == kHsmWithFallback) plan.hsm = HsmMode::WithFallback;
    if (config.search != kProbeAllSlots) plan.slot = SlotFromSearch(config.search);
    return plan;
}

}  // namespace tolvar::flow
