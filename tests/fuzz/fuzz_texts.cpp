// Fuzz targets for every parser of outside text: the configuration file, the
// drivers' records and the HSM service's reply text, the writer with the
// uncommon-character pass over whatever bytes those bring, and the whole
// reply path of the service call: the generated call on a session configured
// as every call is, its caps included, with the run time's transport hooks
// fed from the input instead of a socket. Each target checks the properties
// the rest of the library relies on. The service call's fault reports stay
// off standard error (nearly every input fails the call, and each failure
// would write one there): they go to a scratch file that the target reads
// back and judges; TOLVAR_FUZZ_REPORTS=1 sends them to standard error.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "drivers/record_decoding.h"
#include "hsm/hsm_service_call.h"
#include "hsm/hsm_texts.h"
#include "hsm/soap_session.h"
#include "json/fast_writer.h"
#include "json/uncommon_characters.h"
#include "platform/platform.h"
#include "text/gbk.h"
#include "text/ini_file.h"

namespace {

void Require(bool holds) {
    if (!holds) std::abort();
}

// The first byte picks the target, so that one corpus serves them all.
void Ini(std::string_view bytes) {
    // As the library reads the file: converted by its byte-order mark first.
    const std::string text = tolvar::text::IniTextInAnsi(bytes, tolvar::platform::WideToAnsi);
    for (const char* key : {"HSM", "HostName", "Port", "search"}) {
        std::string value = tolvar::text::FindIniValue(text, "Server", key, 253);
        Require(value.size() <= 253);
        Require(value.find_first_of(std::string("\n\r\0", 3)) == std::string::npos);
    }
}

void Records(std::string_view record) {
    Json::Value document;
    document["Success"] = true;
    tolvar::drivers::DecodeStep1Record(record, document);
    tolvar::drivers::DecodeBasicRecord(record, document);
    Require(document["Success"].asBool() && document["CanOpen"].asBool());
    std::size_t fieldBytes = 0;
    for (std::string_view field : tolvar::drivers::SplitRecordFields(record)) fieldBytes += field.size();
    Require(fieldBytes <= record.size());
}

void Reply(std::string_view reply) {
    tolvar::hsm::HsmReply read = tolvar::hsm::ReadHsmReply(reply, false, false);
    Require(read.result1.size() <= 32 && read.result2.size() <= 32);
    Require(read.retcodeText.size() <= reply.size() && read.retText.size() <= reply.size());
    Require(read.retcode == 1 || (read.result1.empty() && read.result2.empty()));
}

bool IsGbkTrail(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

// Reads back the one string member of a written document the way a GBK
// reader does: two-byte characters are opaque, escapes are undone. Nothing
// when the text is not such a document.
std::optional<std::string> ReadBackMember(std::string_view text, std::string_view key) {
    std::string prefix = "{\"" + std::string(key) + "\":\"";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string value;
    for (std::size_t at = prefix.size(); at < text.size(); ++at) {
        auto b = static_cast<unsigned char>(text[at]);
        if (tolvar::text::IsGbkLeadByte(b) && at + 1 < text.size()) {
            value.append(text.substr(at++, 2));
        } else if (b == '"') {
            return text.substr(at + 1) == "}\n" ? std::optional<std::string>(value) : std::nullopt;
        } else if (b == '\\' && at + 1 < text.size()) {
            static constexpr std::string_view kFrom = "\"\\bfnrt", kTo = "\"\\\b\f\n\r\t";
            char e = text[++at];
            if (e == 'u' && at + 4 < text.size()) {
                value.push_back(static_cast<char>(std::stoi(std::string(text.substr(at + 3, 2)), nullptr, 16)));
                at += 4;
            } else if (kFrom.find(e) != std::string_view::npos) {
                value.push_back(kTo[kFrom.find(e)]);
            } else {
                return std::nullopt;
            }
        } else if (b < 0x20) {
            return std::nullopt;
        } else {
            value.push_back(static_cast<char>(b));
        }
    }
    return std::nullopt;
}

// The lead bytes of the characters a list repairs.
std::array<bool, 256> Listed(const tolvar::json::UncommonCharacterList& list) {
    std::array<bool, 256> listed{};
    for (const std::string& entry : list) {
        auto lead = static_cast<unsigned char>(entry[0]);
        if (entry.size() == 2 && entry[1] == '\\' && tolvar::text::IsGbkLeadByte(lead)) listed[lead] = true;
    }
    return listed;
}

// A list, then a NUL, then a driver's GBK text of any characters (those with
// a second byte 0x5C only when listed: unlisted ones are what the list is
// for) and lead bytes that start none: the written text, read back as GBK, is
// the one-line document holding exactly that text, "?" for each such lead
// byte. Left in, one would take the escape after it along.
void Writer(std::string_view bytes) {
    std::size_t nul = std::min(bytes.find('\0'), bytes.size());
    tolvar::json::UncommonCharacterList list = tolvar::json::SplitUncommonCharacterList(bytes.substr(0, nul));
    std::size_t split = nul;
    std::array<bool, 256> listed = Listed(list);
    std::string value;
    std::string readBack;
    for (std::size_t at = split; at < bytes.size(); ++at) {
        auto b = static_cast<unsigned char>(bytes[at]);
        if (b == 0) continue;  // driver texts end at a NUL
        if (!tolvar::text::IsGbkLeadByte(b)) {
            value.push_back(static_cast<char>(b));
            readBack.push_back(static_cast<char>(b));
            continue;
        }
        auto trail = at + 1 < bytes.size() ? static_cast<unsigned char>(bytes[at + 1]) : 0x20;
        if (trail == 0) {  // left out, it would join whatever follows the NUL
            ++at;
        } else if (!IsGbkTrail(trail)) {  // a lone lead byte, the byte after it on its own
            value.push_back(static_cast<char>(b));
            readBack.push_back('?');
        } else {
            if (trail != '\\' || listed[b]) {
                value.append(bytes.substr(at, 2));
                readBack.append(bytes.substr(at, 2));
            }
            ++at;
        }
    }
    Json::Value document;
    document["Name"] = value;
    std::string text = tolvar::json::WriteDocumentText(document, list);
    Require(ReadBackMember(text, "Name") == readBack);
}

// What the service "sends": the input, handed out in reads of varying size.
struct Wire {
    std::string_view bytes;
    std::size_t at = 0;
    std::size_t reads = 0;
};
Wire wire;

constexpr SOAP_SOCKET kNoSocketAtAll = 0x7FFF;  // never used as a descriptor: every hook is ours

SOAP_SOCKET OpenNothing(soap*, const char*, const char*, int) { return kNoSocketAtAll; }
int SendNowhere(soap*, const char*, size_t) { return SOAP_OK; }
size_t ReceiveInput(soap*, char* buffer, size_t size) {
    std::size_t piece = std::min({size, wire.bytes.size() - wire.at, 1 + (wire.reads++ * 977) % 3000});
    std::copy_n(wire.bytes.data() + wire.at, piece, buffer);
    wire.at += piece;
    return piece;
}
int CloseNothing(soap* context) {
    context->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}
int CloseNoSocket(soap*, SOAP_SOCKET) { return SOAP_OK; }
int ShutNoSocket(soap*, SOAP_SOCKET, int) { return SOAP_OK; }

// Where the service call's fault reports go: a scratch file, rewound for
// each input, unless TOLVAR_FUZZ_REPORTS asks for standard error (then they
// are not judged).
struct FaultReports {
    std::FILE* stream;
    bool judged;
};

FaultReports Reports() {
    static const FaultReports reports = [] {
        if (std::getenv("TOLVAR_FUZZ_REPORTS")) return FaultReports{stderr, false};
        std::FILE* scratch = std::tmpfile();
        if (!scratch) {
            std::fputs("fuzz_texts: no scratch file for the fault reports\n", stderr);
            std::abort();
        }
        return FaultReports{scratch, true};
    }();
    return reports;
}

// What the call wrote since the stream was rewound.
std::string Written(std::FILE* stream) {
    long size = std::ftell(stream);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    std::rewind(stream);
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    return text;
}

void ServiceReply(std::string_view bytes) {
    wire = Wire{bytes};
    const FaultReports reports = Reports();
    if (reports.judged) std::rewind(reports.stream);
    tolvar::hsm::SoapSession session({});
    session.ReportFaultsTo(reports.stream);
    soap* context = session.get();
    context->fopen = OpenNothing;
    context->fsend = SendNowhere;
    context->frecv = ReceiveInput;
    context->fclose = CloseNothing;
    context->fclosesocket = CloseNoSocket;
    context->fshutdownsocket = ShutNoSocket;
    const tolvar::hsm::HsmRequestValues values{"110000", "ATR", "01", "CIC", "IN", "II", "OUT", "OI"};
    tolvar::hsm::HsmServiceOutcome outcome =
        tolvar::hsm::CallHsmServiceOn(session, values, "http://127.0.0.1:9/WebServiceTz/services/callBusiness");
    Require(outcome.message.size() < tolvar::hsm::kMessageBufferSize);
    Require(outcome.result == SOAP_OK ||
            outcome.message == tolvar::hsm::kServiceCallFailedPrefix + std::to_string(outcome.result));
    if (!reports.judged) return;
    // A report of three lines for each failed attempt, and no control byte
    // of the service's in them.
    std::string written = Written(reports.stream);
    auto lines = std::count(written.begin(), written.end(), '\n');
    Require(outcome.result == SOAP_OK ? lines == 0 || lines == 3 : lines == 3 * tolvar::hsm::kMaxAttempts);
    Require(std::none_of(written.begin(), written.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n') || b == 0x7F;
    }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: Ini(input); break;
        case 1: Records(input); break;
        case 2: Reply(input); break;
        case 3: Writer(input); break;
        case 4: ServiceReply(input); break;
    }
    return 0;
}
