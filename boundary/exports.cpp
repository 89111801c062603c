// The library's only two exported symbols. No exception and no other failure
// crosses this line: every outcome is a code and, for a card read, a document.
#include <cxxabi.h>

#include <cstddef>
#include <optional>

#if defined(_WIN32)
#define TOLVAR_API extern "C"  // the module-definition file names the exports
#else
#define TOLVAR_API extern "C" __attribute__((visibility("default")))
#endif
#include "tolvar_reader.h"

#include "boundary/document_bound.h"
#include "flow/card_read.h"
#include "flow/result_codes.h"
#include "flow/result_document.h"
#include "platform/platform.h"

namespace {

// The header's codes are the library's own: its failure codes are the
// outcome table's, row by row.
constexpr int kHeaderFailureCodes[] = {TOLVAR_E_DRIVER_OVERRUN,  TOLVAR_E_REENTERED, TOLVAR_E_OUT_OF_MEMORY,
                                       TOLVAR_E_BAD_HSM_SETTING, TOLVAR_E_NO_READER, TOLVAR_E_DRIVER_LOAD,
                                       TOLVAR_E_NO_CONFIG};

constexpr bool HeaderCodesAreTheOutcomes() {
    constexpr std::size_t kRows = sizeof tolvar::flow::kOutcomes / sizeof tolvar::flow::kOutcomes[0];
    if (sizeof kHeaderFailureCodes / sizeof kHeaderFailureCodes[0] != kRows) return false;
    for (std::size_t row = 0; row < kRows; ++row)
        if (kHeaderFailureCodes[row] != tolvar::flow::kOutcomes[row].code) return false;
    return true;
}

static_assert(HeaderCodesAreTheOutcomes(), "the header's failure codes must be the library's outcomes");
static_assert(TOLVAR_OK == tolvar::flow::kOk &&
              TOLVAR_HSM_CALL_OFFSET == tolvar::flow::kHsmServiceCallCodeOffset &&
              TOLVAR_HSM_REPLY_OFFSET == tolvar::flow::kHsmReplyCodeOffset);

// The call's result under the lock, which RunHoldingCallLock lets go of
// however the call ends; nothing, at once, when this thread is
// already inside the library (a driver that pumps the host's messages while
// it waits for a card): it must not wait for itself. The drivers and the
// process-wide library search are not made for overlapping calls, so a
// careless host's second call from another thread waits.
template <typename Call>
std::optional<int> Serialised(Call call) {
    if (!tolvar::platform::LockCalls()) return std::nullopt;
    struct Run {
        Call& call;
        int code;
    } run{call, 0};
    tolvar::platform::RunHoldingCallLock([](void* context) {
        Run& r = *static_cast<Run*>(context);
        r.code = r.call();
    }, &run);
    return run.code;
}

// The export's call, or when it throws, `failed()`: only allocation can throw
// below, and any other surprise is reported the same way rather than let it
// unwind into the host. glibc's cancellation of the host's thread
// (pthread_cancel) in a driver call or the service wait is no error but the
// thread's end, which must go on (swallowing it aborts the process); the
// call's lock, mark and driver are let go by their destructors on the way.
// Nothing else raises it; on Windows nothing does. The run time binds the
// handler's reference to no object for it, which the sanitizer build's null
// check would take for a fault: the check is off here, and the function is
// kept out of line, where a caller's checks would come back.
template <typename Call, typename Failed>
__attribute__((no_sanitize("null"), noinline)) int Guarded(Call call, Failed failed) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return failed();
    }
}

}  // namespace

TOLVAR_API int TOLVAR_CALL Tolvar_ReadCard(char* buffer) {
    return Guarded(
        [buffer] {
            std::optional<int> code = Serialised([buffer] { return tolvar::flow::ReadCard(buffer); });
            return code ? *code : tolvar::flow::RefuseReentry(buffer);
        },
        [buffer] { return tolvar::flow::EmitOutOfMemory(buffer); });
}

TOLVAR_API int TOLVAR_CALL TestConnect(void) {
    return Guarded(
        [] {
            std::optional<int> code = Serialised([] { return tolvar::flow::TestReaderPresence(); });
            return code ? *code : tolvar::flow::kReentered;
        },
        [] { return tolvar::flow::kOutOfMemory; });  // no document: TestConnect writes nothing
}
