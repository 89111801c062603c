// A ticket lock: each caller draws the next number and waits until it is
// served, so that threads that call in a loop take turns.
#include "bridge/reader64/call_turns.h"

#include <windows.h>

namespace tolvar::bridge {

namespace {

SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE served = CONDITION_VARIABLE_INIT;
unsigned long long nextTicket = 0;
unsigned long long nowServing = 0;
DWORD holder = 0;  // the thread whose turn it is, 0 between calls

}  // namespace

bool TakeTurn() {
    const DWORD self = GetCurrentThreadId();
    AcquireSRWLockExclusive(&lock);
    if (holder == self) {
        ReleaseSRWLockExclusive(&lock);
        return false;
    }
    const unsigned long long ticket = nextTicket++;
    while (ticket != nowServing) SleepConditionVariableSRW(&served, &lock, INFINITE, 0);
    holder = self;
    ReleaseSRWLockExclusive(&lock);
    return true;
}

void EndTurn() {
    AcquireSRWLockExclusive(&lock);
    holder = 0;
    ++nowServing;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&served);
}

}  // namespace tolvar::bridge
