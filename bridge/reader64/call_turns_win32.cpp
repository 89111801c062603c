// The call turn as the 32-bit library's call lock is made: a kernel mutex
// (a released one goes to a waiting thread, in the order they came) and the
// holder's thread id, which only the holder itself can find there.
#include "bridge/reader64/call_turns.h"

#include <windows.h>

namespace tolvar::bridge {

namespace {

HANDLE turnLock = nullptr;   // made at the first call; the DLL lasts as long as its host needs it
volatile DWORD holder = 0;  // set and cleared under the lock

}  // namespace

Turn TakeTurn() {
    if (!turnLock) {
        HANDLE made = CreateMutexW(nullptr, FALSE, nullptr);
        if (!made) return Turn::kNoLock;
        if (InterlockedCompareExchangePointer(&turnLock, made, nullptr) != nullptr) CloseHandle(made);
    }
    const DWORD waited = WaitForSingleObject(turnLock, INFINITE);
    if (waited == WAIT_OBJECT_0 && holder == GetCurrentThreadId()) {
        ReleaseMutex(turnLock);  // kernel mutexes are their holder's again at once
        return Turn::kAlreadyInside;
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return Turn::kNoLock;
    holder = GetCurrentThreadId();
    return waited == WAIT_ABANDONED ? Turn::kTakenAfterEndedCall : Turn::kTaken;
}

void EndTurn() {
    holder = 0;
    ReleaseMutex(turnLock);
}

}  // namespace tolvar::bridge
