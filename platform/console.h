// Writes to the host's console streams that a closed pipe cannot harm
// (console.cpp, console_posix.cpp, console_win32.cpp).
#pragma once

#include <cstdio>
#include <string_view>

namespace tolvar::platform {

// Writes text to a C stream (stdout or stderr) and flushes it. A broken pipe
// fails the write quietly: no SIGPIPE reaches the host, none is left pending,
// and the calling thread's signal mask is as it was.
void WriteStream(std::FILE* stream, std::string_view text);
// The same guard around a writer of another's making, such as the SOAP run
// time's fault report: `write` writes to `stream`, which is then flushed.
void WriteStreamBy(std::FILE* stream, void (*write)(std::FILE* stream, void* context), void* context);

}  // namespace tolvar::platform
