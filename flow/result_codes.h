// The library's own result codes and messages, side by side so that they
// cannot drift apart. Messages are GBK bytes; the Chinese is in the comment.
#pragma once

#include <climits>
#include <cstddef>

namespace tolvar::flow {

inline constexpr int kOk = 0;
inline constexpr int kDriverOverran = -993;
inline constexpr int kReentered = -994;
inline constexpr int kOutOfMemory = -995;
inline constexpr int kBadHsmSetting = -996;
inline constexpr int kNoReaderFound = -997;
inline constexpr int kDriverLoadFailed = -998;
inline constexpr int kConfigMissing = -999;

// Psam卡读卡成功
inline constexpr char kDirectReadSucceeded[] = "Psam\xBF\xA8\xB6\xC1\xBF\xA8\xB3\xC9\xB9\xA6";
// 加密机读卡成功
inline constexpr char kHsmReadSucceeded[] =
    "\xBC\xD3\xC3\xDC\xBB\xFA\xB6\xC1\xBF\xA8\xB3\xC9\xB9\xA6";
// A failed HSM service call ends with its SOAP result minus this, a reply
// with a RETCODE number other than 1 with that number minus the other.
inline constexpr int kHsmServiceCallCodeOffset = 40000;
inline constexpr int kHsmReplyCodeOffset = 30000;

// The code a failed HSM step ends with: code - offset, held at INT_MIN rather
// than wrapping for a service that answers with an extreme RETCODE. A failure
// never ends with 0, which every host reads as "card read": a code equal to
// the offset gives -offset.
constexpr int FailureCode(int code, int offset) {
    const long long shifted = static_cast<long long>(code) - offset;
    if (shifted == 0) return -offset;
    return shifted < INT_MIN ? INT_MIN : static_cast<int>(shifted);
}
// 加密机读卡流程请求加密机服务失败，(then the service call's message)
inline constexpr char kHsmServiceCallFailedMessage[] =
    "\xBC\xD3\xC3\xDC\xBB\xFA\xB6\xC1\xBF\xA8\xC1\xF7\xB3\xCC\xC7\xEB\xC7\xF3\xBC\xD3\xC3\xDC\xBB"
    "\xFA\xB7\xFE\xCE\xF1\xCA\xA7\xB0\xDC\xA3\xAC";
// 加密机读卡流程加密机服务返回数据错误，错误码：(then the RETCODE text)
inline constexpr char kHsmReplyFailedMessage[] =
    "\xBC\xD3\xC3\xDC\xBB\xFA\xB6\xC1\xBF\xA8\xC1\xF7\xB3\xCC\xBC\xD3\xC3\xDC\xBB\xFA\xB7\xFE\xCE"
    "\xF1\xB7\xB5\xBB\xD8\xCA\xFD\xBE\xDD\xB4\xED\xCE\xF3\xA3\xAC\xB4\xED\xCE\xF3\xC2\xEB\xA3\xBA";
// 错误信息：(between the RETCODE text and the RETTEXT)
inline constexpr char kHsmReplyTextLabel[] = "\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2\xA3\xBA";
// 加密机读卡Step2失败，(then the second step's text)
inline constexpr char kHsmStep2FailedMessage[] =
    "\xBC\xD3\xC3\xDC\xBB\xFA\xB6\xC1\xBF\xA8Step2\xCA\xA7\xB0\xDC\xA3\xAC";
// 读卡调用未结束，不能重入
inline constexpr char kReenteredMessage[] =
    "\xB6\xC1\xBF\xA8\xB5\xF7\xD3\xC3\xCE\xB4\xBD\xE1\xCA\xF8\xA3\xAC\xB2\xBB\xC4\xDC\xD6\xD8\xC8"
    "\xEB";
// 读卡动态库返回数据越界：(then the driver's file name): the driver wrote past
// its 1,024-byte buffer, so neither its text nor its code is used.
inline constexpr char kDriverOverranMessage[] =
    "\xB6\xC1\xBF\xA8\xB6\xAF\xCC\xAC\xBF\xE2\xB7\xB5\xBB\xD8\xCA\xFD\xBE\xDD\xD4\xBD\xBD\xE7\xA3\xBA";
// 内存不足
inline constexpr char kOutOfMemoryMessage[] = "\xC4\xDA\xB4\xE6\xB2\xBB\xD7\xE3";
// 读取读卡配置文件项出错
inline constexpr char kBadHsmSettingMessage[] =
    "\xB6\xC1\xC8\xA1\xB6\xC1\xBF\xA8\xC5\xE4\xD6\xC3\xCE\xC4\xBC\xFE\xCF\xEE\xB3\xF6\xB4\xED";
// 未检测到支持的读卡器设备
inline constexpr char kNoReaderFoundMessage[] =
    "\xCE\xB4\xBC\xEC\xB2\xE2\xB5\xBD\xD6\xA7\xB3\xD6\xB5\xC4\xB6\xC1\xBF\xA8\xC6\xF7\xC9\xE8\xB1"
    "\xB8";
// 加载读卡动态库失败
inline constexpr char kDriverLoadFailedMessage[] =
    "\xBC\xD3\xD4\xD8\xB6\xC1\xBF\xA8\xB6\xAF\xCC\xAC\xBF\xE2\xCA\xA7\xB0\xDC";
// 加载hsmconfig.ini失败
inline constexpr char kConfigMissingMessage[] = "\xBC\xD3\xD4\xD8hsmconfig.ini\xCA\xA7\xB0\xDC";

// The library's own failures, each code with its message (the driver overrun's
// is followed by the driver's file name), in the public header's order.
struct Outcome {
    int code;
    const char* message;
};
inline constexpr Outcome kOutcomes[] = {
    {kDriverOverran, kDriverOverranMessage}, {kReentered, kReenteredMessage},
    {kOutOfMemory, kOutOfMemoryMessage},     {kBadHsmSetting, kBadHsmSettingMessage},
    {kNoReaderFound, kNoReaderFoundMessage}, {kDriverLoadFailed, kDriverLoadFailedMessage},
    {kConfigMissing, kConfigMissingMessage},
};

// The message of one of the library's own failure codes ("" for any other).
constexpr const char* MessageOf(int code) {
    for (const Outcome& row : kOutcomes)
        if (row.code == code) return row.message;
    return "";
}

}  // namespace tolvar::flow
