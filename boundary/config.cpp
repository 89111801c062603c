#include "boundary/config.h"

#include <cctype>
#include <climits>

#include "boundary/console.h"
#include "platform/platform.h"

namespace tolvar::boundary {

std::string ConfigPath() {
    std::string modulePath = platform::ModulePath();
    std::string::size_type last = modulePath.rfind(platform::kDirectorySeparator);
    std::string directory = last == std::string::npos ? std::string() : modulePath.substr(0, last + 1);
    return directory + "./" + kConfigFileName;
}

std::optional<ReadCardConfig> LoadReadCardConfig() {
    const std::string path = ConfigPath();
    PrintLine("FullPath:" + path);
    if (!platform::PathExists(path)) return std::nullopt;

    auto read = [&path](const char* section, const char* key) {
        std::string value = platform::ReadIniValue(path, section, key);
        PrintLine(value);
        return value;
    };
    ReadCardConfig config;
    config.hsm = read("Server", "HSM");
    config.hostName = read("Server", "HostName");
    config.port = read("Server", "Port");
    config.endpoint = "http://" + config.hostName + ":" + config.port + kServicePath;
    PrintLine(config.endpoint);
    config.search = read("device", "search");
    return config;
}

int SlotFromSearch(const std::string& search) {
    std::size_t at = 0;
    while (at < search.size() && std::isspace(static_cast<unsigned char>(search[at]))) ++at;
    bool negative = false;
    if (at < search.size() && (search[at] == '+' || search[at] == '-')) negative = search[at++] == '-';
    long long value = 0;
    for (; at < search.size() && std::isdigit(static_cast<unsigned char>(search[at])); ++at) {
        value = value * 10 + (search[at] - '0');
        if (value > INT_MAX) return 0;  // no slot is that large
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace tolvar::boundary
