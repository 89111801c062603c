#include "flow/result_document.h"

#include <cstring>
#include <string>

#include "flow/result_codes.h"
#include "json/fast_writer.h"

namespace tolvar::flow {

namespace {

// Members are set by constant keys (jsoncpp keeps a StaticString key without
// copying it) and take their value's payload by a swap: a plain assignment
// would also move the comment slots, and a card read builds up to twenty
// members.
void SetMember(Json::Value& document, const char* key, Json::Value value) {
    document[Json::StaticString(key)].swapPayload(value);
}

Json::Value Text(std::string_view text) { return Json::Value(text.data(), text.data() + text.size()); }

// Whether text goes on with piece; moves text past it.
constexpr bool Takes(const char*& text, const char* piece) {
    for (; *piece; ++piece, ++text)
        if (*text != *piece) return false;
    return true;
}

// Whether text goes on with code in decimal; moves text past it.
constexpr bool TakesCode(const char*& text, int code) {
    if (code < 0 && *text++ != '-') return false;
    char digits[12] = {};
    int count = 0;
    for (long long rest = code < 0 ? -static_cast<long long>(code) : code; count == 0 || rest; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    while (count > 0)
        if (*text++ != digits[--count]) return false;
    return true;
}

// Whether text is the writer's document of one of the library's failures.
constexpr bool IsFailureDocument(const char* text, int code) {
    return Takes(text, "{\"") && Takes(text, kMessageKey) && Takes(text, "\":\"") && Takes(text, MessageOf(code)) &&
           Takes(text, "\",\"") && Takes(text, kSuccessKey) && Takes(text, "\":false,\"") && Takes(text, kErrcodeKey) &&
           Takes(text, "\":") && TakesCode(text, code) && Takes(text, "}\n") && *text == '\0';
}

}  // namespace

Json::Value NewResultDocument() {
    Json::Value document(Json::objectValue);
    SetMember(document, kSuccessKey, true);
    return document;
}

void SetFailure(Json::Value& document, std::string_view message, int code) {
    SetMember(document, kSuccessKey, false);
    SetMember(document, kMessageKey, Text(message));
    SetMember(document, kErrcodeKey, code);
}

void SetSuccess(Json::Value& document, std::string_view message) {
    SetMember(document, kSuccessKey, true);
    SetMember(document, kMessageKey, Text(message));
}

int EmitResultDocument(const Json::Value& document, const DocumentOutput& out, int code) {
    const std::string text = json::WriteDocumentText(document, out.list);
    if (out.buffer) std::memcpy(out.buffer, text.c_str(), text.size() + 1);
    return code;
}

int SetOwnFailure(Json::Value& document, int code) {
    SetFailure(document, MessageOf(code), code);
    return code;
}

int SetDriverOverrun(Json::Value& document, std::string_view driverFileName) {
    std::string message = kDriverOverranMessage;
    message.append(driverFileName);
    SetFailure(document, message, kDriverOverran);
    return kDriverOverran;
}

int EmitOutOfMemory(char* buffer) {
    // The writer's text for {"Success":false,"Message":"内存不足","errcode":-995}.
    static constexpr char kText[] =
        "{\"Message\":\"\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3\",\"Success\":false,\"errcode\":-995}\n";
    static_assert(IsFailureDocument(kText, kOutOfMemory), "the out-of-memory text must be its outcome's document");
    if (buffer) std::memcpy(buffer, kText, sizeof kText);
    return kOutOfMemory;
}

}  // namespace tolvar::flow
