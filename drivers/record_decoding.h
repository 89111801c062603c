// Decoding the "|"-separated card records that reader drivers return into
// fields of the result document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace tolvar::drivers {

// A record's field position and the document key it is set under.
struct FieldKey {
    std::size_t position;
    const char* key;
};

// The basic record: positions 0 to 10, field 1 under two keys.
inline constexpr FieldKey kBasicLayout[] = {
    {0, "QHDM"},       {1, "IDNum"},          {1, "SSNum"},
    {2, "CardNum"},    {3, "CardIDCode"},     {4, "Name"},
    {5, "ATR"},        {6, "Version"},        {7, "ValidStartDate"},
    {8, "ReValidEndDatesult"},                {9, "PSAM_SN"},
    {10, "TerminalsNum"},
};

// The Step1 record's values that go to the HSM service, in request order.
struct Step1Values {
    std::string qhdm;
    std::string atr;
    std::string algMark;
    std::string cardIdCode;
    std::string inDivisor;
    std::string inIdentifyInfo;
    std::string outDivisor;
    std::string outIdentifyInfo;
};

// A Step1 field: its position, its document key, and the element and value
// the HSM request sends it as (none for a field the service is not sent).
struct Step1Field {
    std::size_t position;
    const char* key;
    const char* requestTag;
    std::string Step1Values::*value;
};

// The Step1 record: positions 0 to 7, and 8 when the record has it; the
// request sends the first eight in this order.
inline constexpr Step1Field kStep1Layout[] = {
    {0, "QHDM", "AAB301", &Step1Values::qhdm},
    {1, "ATR", "AAZ507", &Step1Values::atr},
    {2, "ALGMark", "AFLAG", &Step1Values::algMark},
    {3, "CardIDCode", "AAZ501", &Step1Values::cardIdCode},
    {4, "InDivisor", "SJS1", &Step1Values::inDivisor},
    {5, "InIdentifyInfo", "SJS2", &Step1Values::inIdentifyInfo},
    {6, "OutDivisor", "SJS3", &Step1Values::outDivisor},
    {7, "OutIdentifyInfo", "SJS4", &Step1Values::outIdentifyInfo},
    {8, "SBZDH", nullptr, nullptr},
};

// Set to true by both decoders.
inline constexpr char kCanOpenKey[] = "CanOpen";

// The fields between "|" separators, split on whole GBK characters: a second
// byte 0x7C of a two-byte character belongs to its field. An empty record
// has no fields; n separators give n + 1 fields.
std::vector<std::string_view> SplitRecordFields(std::string_view record);

// The basic record of iReadCardBas and iReadCardBas_HSM_Step2: positions 0 to
// 10, field 1 under both "IDNum" and "SSNum", and "CanOpen" true. Keys set here
// replace earlier values; positions the record lacks are left out.
void DecodeBasicRecord(std::string_view record, Json::Value& document);

// The Step1 record of iReadCardBas_HSM_Step1: positions 0 to 7, "SBZDH" from
// position 8 when there is one, and "CanOpen" true. Returns the values the
// request sends, empty for positions the record lacks.
Step1Values DecodeStep1Record(std::string_view record, Json::Value& document);

}  // namespace tolvar::drivers
