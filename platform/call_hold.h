// The end of a call, for the OS files' RunHoldingCallLock: the one place that
// lets go of what a call holds when it returns, throws or is unwound by a
// host's cancel (on Windows a structured exception's unwind ends it in the
// frame's handler, by the same UnlockCalls).
#pragma once

#include "platform/calls.h"

namespace tolvar::platform {

// Holds the call lock for one call, taken by LockCalls. The drivers and the
// process-wide library search are not made for overlapping calls, so a
// careless host's second call from another thread waits.
class CallHold {
public:
    CallHold() = default;
    ~CallHold() { UnlockCalls(); }
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;
};

}  // namespace tolvar::platform
