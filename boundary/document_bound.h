// The longest text a result document can have, with its NUL, worked out from
// the limits the code itself works with: the drivers' buffer, the HSM message
// buffer, the record layouts and their keys, the library's messages and the
// writer's longest escape. The public header's minimum buffer size must equal
// it; the build checks that below. No text is cut to fit: a driver or service
// text is always kept whole.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>

#include "drivers/reader_driver.h"
#include "drivers/record_decoding.h"
#include "flow/result_codes.h"
#include "flow/result_document.h"
#include "hsm/hsm_service_call.h"
#include "hsm/hsm_texts.h"
#include "json/fast_writer.h"
#include "tolvar_reader.h"

namespace tolvar::boundary::document_bound {

// The document and its messages are the flow's; the bound is the boundary's promise.
using namespace tolvar::flow;

constexpr std::size_t Length(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The length of a key or one of the library's messages, whose bytes the
// writer must copy as they are (the build fails on one it would escape).
constexpr std::size_t FixedLength(const char* text) {
    std::size_t n = 0;
    for (; text[n]; ++n) {
        const auto b = static_cast<unsigned char>(text[n]);
        if (b < 0x20 || b == '"' || b == '\\') throw "a fixed text holds a byte the writer escapes";
    }
    return n;
}

constexpr bool SameText(const char* a, const char* b) {
    for (; *a && *a == *b; ++a, ++b) {}
    return *a == *b;
}

constexpr std::size_t Longest(std::initializer_list<std::size_t> lengths) {
    std::size_t longest = 0;
    for (std::size_t n : lengths) longest = n > longest ? n : longest;
    return longest;
}

constexpr std::size_t kTrue = Length("true");
constexpr std::size_t kFalse = Length("false");
constexpr std::size_t kLongestCode = std::numeric_limits<int>::digits10 + 2;  // "-2147483648"

// A quoted string of a fixed text of fixedBytes followed by outside bytes,
// each of which may take the longest escape.
constexpr std::size_t Quoted(std::size_t fixedBytes, std::size_t outsideBytes = 0) {
    return 2 + fixedBytes + outsideBytes * json::kLongestByteEscape;
}

// One member with the comma before it: ,"key":value. The object's braces,
// line feed and NUL, less the first member's comma, add 3.
constexpr std::size_t Member(const char* key, std::size_t value) { return 1 + Quoted(FixedLength(key)) + 1 + value; }
constexpr std::size_t Document(std::size_t members) { return members + 3; }

// The fields a record's layout uses; more fields only take separators.
template <typename Row, std::size_t N>
constexpr std::size_t LayoutFields(const Row (&layout)[N]) {
    std::size_t fields = 0;
    for (const auto& row : layout) fields = row.position + 1 > fields ? row.position + 1 : fields;
    return fields;
}

template <typename Row, std::size_t N>
constexpr bool Sets(const Row (&layout)[N], std::size_t fields, const char* key) {
    for (const auto& row : layout)
        if (row.position < fields && SameText(row.key, key)) return true;
    return false;
}

// The members a record of `fields` fields leaves in the document (those whose
// key a later record of `laterFields` fields sets again are that record's):
// each with an empty value, and the buffer's bytes less the separators in the
// field that is written most often, all escaped.
template <typename Row, std::size_t N, typename LaterRow, std::size_t M>
constexpr std::size_t RecordMembers(const Row (&layout)[N], std::size_t fields, const LaterRow (&later)[M],
                                    std::size_t laterFields) {
    std::size_t text = 0;
    std::size_t mostWritten = 0;
    for (std::size_t position = 0; position < fields; ++position) {
        std::size_t written = 0;
        for (const auto& row : layout) {
            if (row.position != position || Sets(later, laterFields, row.key)) continue;
            text += Member(row.key, Quoted(0));
            ++written;
        }
        mostWritten = written > mostWritten ? written : mostWritten;
    }
    const std::size_t fieldBytes = drivers::kDriverBufferSize - (fields - 1);
    return text + mostWritten * fieldBytes * json::kLongestByteEscape;
}

template <typename Row, std::size_t N>
constexpr std::size_t RecordMembers(const Row (&layout)[N], std::size_t fields) {
    return RecordMembers(layout, fields, layout, 0);
}

constexpr std::size_t kCanOpen = Member(drivers::kCanOpenKey, kTrue);

constexpr std::size_t Success(const char* message) {
    return Member(kMessageKey, Quoted(FixedLength(message))) + Member(kSuccessKey, kTrue);
}
constexpr std::size_t Failure(std::size_t message) {
    return Member(kMessageKey, message) + Member(kSuccessKey, kFalse) + Member(kErrcodeKey, kLongestCode);
}

constexpr std::size_t DirectReadSuccess() {
    std::size_t longest = 0;
    for (std::size_t fields = 1; fields <= LayoutFields(drivers::kBasicLayout); ++fields)
        longest = Longest({longest, RecordMembers(drivers::kBasicLayout, fields)});
    return Document(longest + kCanOpen + Success(kDirectReadSucceeded));
}

// The second step's basic record on top of what it leaves of the Step1
// record, for every field count of both.
constexpr std::size_t HsmReadSuccess() {
    std::size_t longest = 0;
    for (std::size_t step1 = 1; step1 <= LayoutFields(drivers::kStep1Layout); ++step1) {
        for (std::size_t basic = 1; basic <= LayoutFields(drivers::kBasicLayout); ++basic) {
            longest = Longest({longest, RecordMembers(drivers::kStep1Layout, step1, drivers::kBasicLayout, basic) +
                                            RecordMembers(drivers::kBasicLayout, basic)});
        }
    }
    return Document(longest + kCanOpen + Success(kHsmReadSucceeded));
}

// Every failure after the first step keeps the Step1 record's members.
constexpr std::size_t FailureAfterStep1() {
    constexpr std::size_t kReply = hsm::kMessageBufferSize - 1;
    const std::size_t message = Longest({
        Quoted(FixedLength(kHsmStep2FailedMessage), drivers::kDriverBufferSize),
        Quoted(FixedLength(kDriverOverranMessage) + drivers::LongestDriverFileName()),
        Quoted(FixedLength(kHsmServiceCallFailedMessage), kReply),
        // RETCODE text and RETTEXT may overlap; each lies inside the reply.
        Quoted(FixedLength(kHsmReplyFailedMessage) + FixedLength(kHsmReplyTextLabel),
               kReply - Length(hsm::kRetcodeOpenTag) - Length(hsm::kRetcodeCloseTag) + kReply -
                   Length(hsm::kRetTextOpenTag) - Length(hsm::kRetTextCloseTag)),
    });
    std::size_t longest = 0;
    for (std::size_t fields = 1; fields <= LayoutFields(drivers::kStep1Layout); ++fields)
        longest = Longest({longest, RecordMembers(drivers::kStep1Layout, fields)});
    return Document(longest + kCanOpen + Failure(message));
}

// A failure without card fields: the driver's text, or one of the library's
// outcomes (the overrun's message with the driver's file name after it).
constexpr std::size_t FailureWithoutRecord() {
    std::size_t message = Longest({
        Quoted(0, drivers::kDriverBufferSize),
        Quoted(FixedLength(kDriverOverranMessage) + drivers::LongestDriverFileName()),
    });
    for (const Outcome& row : kOutcomes) message = Longest({message, Quoted(FixedLength(row.message))});
    return Document(Failure(message));
}

constexpr std::size_t kLargestDocument =
    Longest({DirectReadSuccess(), HsmReadSuccess(), FailureAfterStep1(), FailureWithoutRecord()});

static_assert(TOLVAR_READER_MIN_BUFFER_SIZE == kLargestDocument,
              "TOLVAR_READER_MIN_BUFFER_SIZE must be the longest document the library can write");

}  // namespace tolvar::boundary::document_bound
