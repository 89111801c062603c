// The 64-bit DLL's call lock (call_turns_win32.cpp): one call at a time over
// the one companion, first come first served, and a call from a thread that
// is already inside one refused at once instead of waiting for itself. Plain
// OS data with a static initialiser: nothing runs when the DLL is unloaded.
#pragma once

namespace tolvar::bridge {

// False at once, taking nothing, when the calling thread holds the turn.
bool TakeTurn();
void EndTurn();

}  // namespace tolvar::bridge
