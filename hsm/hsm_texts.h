// The two texts exchanged with the HSM service: the request built from eight
// card values of the driver's first step, and the reply the service sends
// back. Pure text functions over GBK bytes; all lengths count bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "drivers/record_decoding.h"

namespace tolvar::hsm {

// The message number of the HSM-assisted card read.
inline constexpr char kHsmMessageNumber[] = "9013";
// RESULT1 and RESULT2 are read with at most this many bytes.
inline constexpr std::size_t kHsmResultMaxLength = 32;
// The RETCODE number of a reply that succeeded.
inline constexpr int kHsmReplySucceeded = 1;

// The Step1 record's values that go to the service; drivers::kStep1Layout
// gives each its element.
using HsmRequestValues = drivers::Step1Values;

// "<![CDATA[<ROOT><AAB301>" value "</AAB301>" ... "<SJS4>" value
// "</SJS4><MSGNO>9013</MSGNO></ROOT>]]>", with nothing between the pieces.
// "&", "<" and ">" inside a value become "&amp;", "&lt;" and "&gt;", and a
// lead byte that starts no two-byte GBK character becomes "?", so that no
// card value can change the structure the service parses; values without
// them are copied unchanged.
std::string BuildHsmRequestText(const HsmRequestValues& values);

// The reply's tags around its RETCODE and RETTEXT values.
inline constexpr char kRetcodeOpenTag[] = "<RETCODE>";
inline constexpr char kRetcodeCloseTag[] = "</RETCODE>";
inline constexpr char kRetTextOpenTag[] = "<RETTEXT>";
inline constexpr char kRetTextCloseTag[] = "</RETTEXT>";
inline constexpr char kResult1OpenTag[] = "<RESULT1>";
inline constexpr char kResult1CloseTag[] = "</RESULT1>";
inline constexpr char kResult2OpenTag[] = "<RESULT2>";
inline constexpr char kResult2CloseTag[] = "</RESULT2>";

struct HsmReply {
    std::string retcodeText;  // between the first <RETCODE> and </RETCODE>
    int retcode = 0;          // retcodeText as a decimal number; 0 without digits
    std::string result1;      // only with retcode 1 and a non-empty InDivisor
    std::string result2;      // only with retcode 1 and a non-empty OutDivisor
    std::string retText;      // between the first <RETTEXT> and </RETTEXT>
};

// Reads a reply text: plain, case-sensitive searches for the first
// occurrence of each tag, no entity decoding, no trimming. A value between
// two tags is empty unless both are there in order. RESULT1 and RESULT2 are
// the bytes after their opening tag, at most kHsmResultMaxLength (cut at the
// last whole GBK character), ending early at their closing tag or the end of
// the reply. Never fails.
HsmReply ReadHsmReply(std::string_view reply, bool inDivisorEmpty, bool outDivisorEmpty);

}  // namespace tolvar::hsm
