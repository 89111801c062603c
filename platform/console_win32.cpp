// The Win32 console writes: Windows has no SIGPIPE, a write to a closed pipe
// simply fails.
#include "platform/console.h"

#include <cstdio>

namespace tolvar::platform {

// The run time buffers a redirected standard error: the flush keeps the
// report before what is written after it.
void WriteStreamBy(std::FILE* stream, void (*write)(std::FILE* stream, void* context), void* context) {
    write(stream, context);
    std::fflush(stream);
}

}  // namespace tolvar::platform
