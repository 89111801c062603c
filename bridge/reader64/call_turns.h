// The 64-bit DLL's call lock (call_turns_win32.cpp): one call at a time over
// the one companion, waiting calls served in the order they came, and a call
// from a thread that is already inside one refused at once instead of
// waiting for itself. A kernel mutex, made at the first call: a host thread
// that ends inside a call (a watchdog's TerminateThread) leaves it abandoned,
// not held for ever, and the next call is told so.
#pragma once

namespace tolvar::bridge {

enum class Turn {
    kTaken,
    // Taken from a thread that ended inside a call: the companion may still
    // be answering that call, so it must be ended before this one.
    kTakenAfterEndedCall,
    kAlreadyInside,  // the calling thread holds it: -994
    kNoLock,         // the system could not make the mutex: -995
};
Turn TakeTurn();
void EndTurn();

}  // namespace tolvar::bridge
