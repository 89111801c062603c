#include "boundary/result_document.h"

#include <cstring>

#include "boundary/document_bound.h"
#include "boundary/result_codes.h"
#include "json/fast_writer.h"

namespace tolvar::boundary {

Json::Value NewResultDocument() {
    Json::Value document;
    document[kSuccessKey] = true;
    return document;
}

void SetFailure(Json::Value& document, std::string_view message, int code) {
    document[kSuccessKey] = false;
    document[kMessageKey] = Json::Value(message.data(), message.data() + message.size());
    document[kErrcodeKey] = code;
}

void SetSuccess(Json::Value& document, std::string_view message) {
    document[kSuccessKey] = true;
    document[kMessageKey] = Json::Value(message.data(), message.data() + message.size());
}

int EmitResultDocument(const Json::Value& document, char* buffer, int code) {
    json::FastWriter writer;
    const std::string& text = writer.write(document);
    if (buffer) std::memcpy(buffer, text.c_str(), text.size() + 1);
    return code;
}

int EmitOutOfMemory(char* buffer) {
    // The writer's text for {"Success":false,"Message":"内存不足","errcode":-995}.
    static constexpr char kText[] =
        "{\"Message\":\"\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3\",\"Success\":false,\"errcode\":-995}\n";
    if (buffer) std::memcpy(buffer, kText, sizeof kText);
    return kOutOfMemory;
}

}  // namespace tolvar::boundary
