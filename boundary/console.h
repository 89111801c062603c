// Diagnostic lines on the process's standard output, each flushed at once so
// that a host's console shows them even if the host dies in a driver call.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvar::boundary {

inline void PrintLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Lines that belong together leave in one flushed write: each write to a
// console is a system call, and a card read prints six lines.
inline void PrintLines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
        text.append(line);
        text.push_back('\n');
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tolvar::boundary
