// Diagnostic lines on the process's standard output, each flushed at once so
// that a host's console shows them even if the host dies in a driver call.
#pragma once

#include <cstdio>
#include <string_view>

namespace tolvar::boundary {

inline void PrintLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tolvar::boundary
