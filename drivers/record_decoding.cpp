#include "drivers/record_decoding.h"

#include <string>

#include "text/gbk.h"

namespace tolvar::drivers {
namespace {

constexpr char kSeparator = '|';
// Room for the fields of any card record (9 to 11), so that splitting one
// allocates once.
constexpr std::size_t kUsualFieldCount = 16;

// Sets the layout's keys from the record's fields and returns the fields.
template <typename Row, std::size_t N>
std::vector<std::string_view> Decode(std::string_view record, const Row (&layout)[N], Json::Value& document) {
    std::vector<std::string_view> fields = SplitRecordFields(record);
    for (const Row& row : layout) {
        if (row.position >= fields.size()) continue;
        const std::string_view field = fields[row.position];
        // The keys are constants: StaticString keeps jsoncpp from copying
        // each one into the document, and a payload swap moves the value in
        // without the comment slots an assignment moves too (a card read
        // spends more on building the document than on writing it).
        Json::Value value(field.data(), field.data() + field.size());
        document[Json::StaticString(row.key)].swapPayload(value);
    }
    Json::Value canOpen(true);
    document[Json::StaticString(kCanOpenKey)].swapPayload(canOpen);
    return fields;
}

}  // namespace

std::vector<std::string_view> SplitRecordFields(std::string_view record) {
    std::vector<std::string_view> fields;
    if (record.empty()) return fields;
    fields.reserve(kUsualFieldCount);
    std::size_t start = 0;
    for (std::size_t at = 0; at < record.size();) {
        if (record[at] == kSeparator) {
            fields.push_back(record.substr(start, at - start));
            start = at + 1;
        }
        at += text::GbkCharacterLength(record, at);
    }
    fields.push_back(record.substr(start));
    return fields;
}

void DecodeBasicRecord(std::string_view record, Json::Value& document) {
    Decode(record, kBasicLayout, document);
}

Step1Values DecodeStep1Record(std::string_view record, Json::Value& document) {
    const std::vector<std::string_view> fields = Decode(record, kStep1Layout, document);
    Step1Values values;
    for (const Step1Field& row : kStep1Layout)
        if (row.value && row.position < fields.size()) values.*row.value = fields[row.position];
    return values;
}

}  // namespace tolvar::drivers
