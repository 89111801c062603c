// hsmconfig.ini beside the library: the settings of one card read.
#pragma once

#include <optional>
#include <string>

#include "hsm/hsm_service_call.h"
#include "platform/platform.h"

namespace tolvar::flow {

inline constexpr char kConfigFileName[] = "hsmconfig.ini";
inline constexpr char kServicePath[] = "/WebServiceTz/services/callBusiness";

// The entries the library reads (kSettings puts them in reading order).
inline constexpr platform::IniKey kHsmKey{"Server", "HSM"};
inline constexpr platform::IniKey kHostNameKey{"Server", "HostName"};
inline constexpr platform::IniKey kPortKey{"Server", "Port"};
inline constexpr platform::IniKey kSearchKey{"device", "search"};
inline constexpr platform::IniKey kTlsKey{"Server", "TLS"};
inline constexpr platform::IniKey kTlsCaFileKey{"Server", "TLSCAFile"};

// The values with a meaning of their own, compared as whole texts.
inline constexpr char kProbeAllSlots[] = "0";     // search
inline constexpr char kHsmDirectOnly[] = "0";     // HSM
inline constexpr char kHsmWithFallback[] = "1";   // HSM
inline constexpr char kTlsOff[] = "0";            // TLS (as is an absent or empty one)
inline constexpr char kTlsOn[] = "1";             // TLS
inline constexpr char kPlainScheme[] = "http://";
inline constexpr char kTlsScheme[] = "https://";
// The service call's refusals of TLS settings it cannot follow; no
// connection is made.
inline constexpr char kTlsSettingRefused[] = "TLS: the setting TLS is neither 0 nor 1";
inline constexpr char kTlsCaFileRefused[] =
    "TLS: TLSCAFile must name a file in the library's folder (not an absolute path, nor one with ..)";

struct ReadCardConfig {
    std::string hsm;       // [Server] HSM: "0" direct, "1" with the HSM fallback
    std::string hostName;  // [Server] HostName
    std::string port;      // [Server] Port
    std::string search;    // [device] search: "0" probes, else a driver slot
    std::string tls;       // [Server] TLS: "0" or none plain HTTP, "1" HTTPS
    std::string tlsCaFile; // [Server] TLSCAFile: the CA certificates (PEM) beside the library; none: the system's
    std::string endpoint;  // "http://" (TLS off) or "https://", HostName ":" Port kServicePath
};

// One setting: its entry in the file and the member that holds its text.
struct Setting {
    platform::IniKey entry;
    std::string ReadCardConfig::*value;
};
// The settings, in the order they are read; reading and checking the file
// both walk this table.
inline constexpr Setting kSettings[] = {
    {kHsmKey, &ReadCardConfig::hsm},
    {kHostNameKey, &ReadCardConfig::hostName},
    {kPortKey, &ReadCardConfig::port},
    {kSearchKey, &ReadCardConfig::search},
    {kTlsKey, &ReadCardConfig::tls},
    {kTlsCaFileKey, &ReadCardConfig::tlsCaFile},
};

// What a read does with the settings; only the texts "0" and "1" name a mode.
enum class HsmMode { DirectOnly, WithFallback, BadSetting };
struct ReadCardPlan {
    HsmMode hsm;
    std::optional<int> slot;  // the driver slot `search` selects; none: probe them in order
};

// The settings as a card read takes them, for the read and the diagnosis alike.
ReadCardPlan Interpret(const ReadCardConfig& config);

// What the service call trusts over TLS: the CA file beside the library in
// `moduleDirectory` (which ends in its separator), or the system's roots. A
// TLS value other than "0" and "1", or a CA file named by an absolute path or
// one that climbs out with "..", is refused: trust must not come from a file
// anyone may plant elsewhere, nor a typing slip send the card's values in
// clear. Without TLS nothing is refused.
hsm::ServiceTrust ServiceTrustOf(const ReadCardConfig& config, const std::string& moduleDirectory);

// The configuration path: the library's directory, "./", kConfigFileName.
std::string ConfigPath();
std::string ConfigPath(const std::string& moduleDirectory);

// The settings in the file at path, as a card read takes them, printing
// nothing; nothing when no file or directory of that name exists.
std::optional<ReadCardConfig> ReadConfig(const std::string& path);

// Prints the "FullPath:" line; nothing when the file does not exist. Then
// reads the settings, printing the first four and the endpoint each on its
// own line (the TLS settings show in the endpoint's scheme).
std::optional<ReadCardConfig> LoadReadCardConfig();

// The driver slot a `search` value names, read as a decimal number: leading
// blanks skipped, an optional sign, digits up to the first non-digit (no
// digits give 0). Out-of-range numbers stop at the int limits.
int SlotFromSearch(const std::string& search);

}  // namespace tolvar::flow
