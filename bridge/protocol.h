// What crosses the pipes between tolvar_reader64.dll and tolvar-host32.exe:
// one request, one reply, the same layout for both builds (fixed-width
// little-endian fields, no padding). The companion makes the call on the
// 32-bit library and sends back its code and, for a card read, the document
// as the library wrote it, NUL included. Nothing else goes over the pipes:
// the library's console lines go to the host's own standard output, which the
// companion inherits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvar_reader.h"

namespace tolvar::bridge {

// The request is this one byte.
enum class Request : std::uint8_t { kReadCard = 1, kTestConnect = 2 };

// The reply's header; `documentBytes` bytes of document follow it: 0 for
// TestConnect, else the document with its NUL.
struct ReplyHeader {
    std::uint8_t request;  // the request answered, as a check of the stream
    std::uint8_t reserved[3];
    std::int32_t code;
    std::uint32_t documentBytes;
};
static_assert(sizeof(ReplyHeader) == 12, "the reply header has one layout in both builds");

// The most a document can take, NUL included: the header's buffer bound.
inline constexpr std::size_t kMaxDocumentBytes = TOLVAR_READER_MIN_BUFFER_SIZE;

// A reply the other side can use: it answers the request sent, and carries
// no document for TestConnect, a document within the bound for a card read.
// (That the document ends at its one NUL is checked once it is read.)
constexpr bool IsReplyTo(Request request, const ReplyHeader& reply) {
    if (reply.request != static_cast<std::uint8_t>(request)) return false;
    if (request == Request::kTestConnect) return reply.documentBytes == 0;
    return reply.documentBytes >= 1 && reply.documentBytes <= kMaxDocumentBytes;
}

// The document read: its last byte is its one NUL.
constexpr bool IsWholeDocument(const char* document, std::size_t bytes) {
    if (bytes == 0 || document[bytes - 1] != '\0') return false;
    for (std::size_t i = 0; i + 1 < bytes; ++i)
        if (document[i] == '\0') return false;
    return true;
}

// The companion's command line: its program, then this word, then the
// values of the request pipe's read end and the reply pipe's write end,
// inherited from the DLL, in decimal (a handle's value fits 32 bits in
// either build).
inline constexpr char kServeWord[] = "serve";

}  // namespace tolvar::bridge
