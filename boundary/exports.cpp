// The library's only two exported symbols. No exception and no other failure
// crosses this line: every outcome is a code and, for a card read, a document.
#include <mutex>
#include <new>

#if defined(_WIN32)
#define TOLVAR_API extern "C"  // the module-definition file names the exports
#else
#define TOLVAR_API extern "C" __attribute__((visibility("default")))
#endif
#include "tolvar_reader.h"

#include "boundary/card_read.h"
#include "boundary/result_codes.h"
#include "boundary/result_document.h"

namespace {

// One lock for both exports: the drivers and the process-wide library search
// are not made for overlapping calls, so a careless host's second call waits.
std::mutex g_callLock;

}  // namespace

TOLVAR_API int TOLVAR_CALL Tolvar_ReadCard(char* buffer) {
    try {
        std::lock_guard<std::mutex> hold(g_callLock);
        return tolvar::boundary::ReadCard(buffer);
    } catch (...) {
        // Only allocation can throw below; any other surprise is reported the
        // same way rather than let it unwind into the host.
        return tolvar::boundary::EmitOutOfMemory(buffer);
    }
}

TOLVAR_API int TOLVAR_CALL TestConnect(void) {
    try {
        std::lock_guard<std::mutex> hold(g_callLock);
        return tolvar::boundary::TestReaderPresence();
    } catch (...) {
        return tolvar::boundary::kOutOfMemory;  // no document: TestConnect writes nothing
    }
}
