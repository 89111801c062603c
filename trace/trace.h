// The library's field trace: TOLVAR_TRACE set (to anything but "" or "0") in
// the host's environment turns on one line on standard error for each failure
// that a read otherwise reports only by its code; TOLVAR_TRACE=2 (or higher)
// adds one line for each driver call. Above the OS layer: what platform/
// refuses it reports to its caller, which traces it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace tolvar::trace {

inline constexpr int kTraceFailures = 1;
inline constexpr int kTraceDriverCalls = 2;

// 0 when the trace is off; 2 for a number of 2 or more; else 1.
inline int TraceLevel() {
    const char* trace = std::getenv("TOLVAR_TRACE");
    if (!trace || !*trace || std::strcmp(trace, "0") == 0) return 0;
    char* end = nullptr;
    const long level = std::strtol(trace, &end, 10);
    if (*end != '\0' || level < kTraceDriverCalls) return kTraceFailures;
    return kTraceDriverCalls;
}

// What every trace line starts with (tolvar-read --diagnose looks for it).
inline constexpr char kTracePrefix[] = "tolvar: ";

inline void Trace(std::string_view what, int level = kTraceFailures) {
    if (TraceLevel() < level) return;
    std::string line = kTracePrefix;
    line.append(what).append("\n");
    platform::WriteStream(stderr, line);
}

}  // namespace tolvar::trace
