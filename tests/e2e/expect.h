// Expected texts of end-to-end tests, written in readable Chinese and turned
// into the GBK bytes the library must produce.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tolvar::test {

inline std::string Gbk(std::wstring_view text) { return platform::WideToAnsi(text); }

// The writer's text of a failure document without card fields.
inline std::string FailureDocument(const std::string& message, int code) {
    return "{\"Message\":\"" + message + "\",\"Success\":false,\"errcode\":" + std::to_string(code) +
           "}\n";
}

}  // namespace tolvar::test
