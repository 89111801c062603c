// The documents the 64-bit DLL writes itself, when the companion gives none:
// the 32-bit library's failure document for the same code, byte for byte
// ({"Message":...,"Success":false,"errcode":CODE}, a line feed and a NUL),
// written without allocating.
#pragma once

#include <cstddef>

#include "flow/result_codes.h"

namespace tolvar::bridge {

// Writes the failure document of one of the library's own codes into buffer
// (nothing into a null one) and returns the code.
inline int WriteFailureDocument(char* buffer, int code) {
    if (!buffer) return code;
    char* out = buffer;
    auto put = [&out](const char* text) {
        while (*text) *out++ = *text++;
    };
    put("{\"Message\":\"");
    put(flow::MessageOf(code));
    put("\",\"Success\":false,\"errcode\":");
    char digits[12];
    int n = 0;
    unsigned value = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    if (code < 0) *out++ = '-';
    while (n) *out++ = digits[--n];
    put("}\n");
    *out = '\0';
    return code;
}

}  // namespace tolvar::bridge
