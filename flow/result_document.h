// The result document of a card read and its way into the caller's buffer.
#pragma once

#include <string_view>

#include <json/value.h>

#include "json/uncommon_characters.h"

namespace tolvar::flow {

// The members every document has besides the card fields; "errcode" only on failure.
inline constexpr char kSuccessKey[] = "Success";
inline constexpr char kMessageKey[] = "Message";
inline constexpr char kErrcodeKey[] = "errcode";

// A new document: "Success" true and nothing else.
Json::Value NewResultDocument();

// Marks the document failed with the message and the code ("errcode").
void SetFailure(Json::Value& document, std::string_view message, int code);

// Marks the document read with the message.
void SetSuccess(Json::Value& document, std::string_view message);

// Where a read's document goes: the caller's buffer (null: nowhere) and the
// uncommon-character list the read took from the user's store at its start.
struct DocumentOutput {
    char* buffer;
    const json::UncommonCharacterList& list;
};

// Writes the document's text and one NUL into out's buffer and returns code:
// a read's one ending.
int EmitResultDocument(const Json::Value& document, const DocumentOutput& out, int code);

// Marks the document failed with one of the library's own codes and its
// message; returns the code.
int SetOwnFailure(Json::Value& document, int code);

// Marks the document of a read whose driver wrote past its buffer: the
// library's code and message naming the driver's file; the driver's text and
// code are not used. Returns the code.
int SetDriverOverrun(Json::Value& document, std::string_view driverFileName);
// The out-of-memory document, written without allocating.
int EmitOutOfMemory(char* buffer);

}  // namespace tolvar::flow
