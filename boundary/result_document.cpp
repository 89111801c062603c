#include "boundary/result_document.h"

#include <cstring>
#include <string>

#include "boundary/document_bound.h"
#include "boundary/result_codes.h"
#include "json/fast_writer.h"

namespace tolvar::boundary {

namespace {

// Members are set by constant keys (jsoncpp keeps a StaticString key without
// copying it) and take their value's payload by a swap: a plain assignment
// would also move the comment slots, and a card read builds up to twenty
// members.
void SetMember(Json::Value& document, const char* key, Json::Value value) {
    document[Json::StaticString(key)].swapPayload(value);
}

Json::Value Text(std::string_view text) { return Json::Value(text.data(), text.data() + text.size()); }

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

int EmitDriverOverrun(Json::Value& document, std::string_view driverFileName, const DocumentOutput& out) {
    std::string message = kDriverOverranMessage;
    message.append(driverFileName);
    SetFailure(document, message, kDriverOverran);
    return EmitResultDocument(document, out, kDriverOverran);
}

int EmitOutOfMemory(char* buffer) {
    // The writer's text for {"Success":false,"Message":"内存不足","errcode":-995}.
    static constexpr char kText[] =
        "{\"Message\":\"\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3\",\"Success\":false,\"errcode\":-995}\n";
    if (buffer) std::memcpy(buffer, kText, sizeof kText);
    return kOutOfMemory;
}

}  // namespace tolvar::boundary
