// The 32-bit companion, tolvar-host32.exe beside this DLL, that makes the
// calls on tolvar_reader.dll (companion_win32.cpp). Called under the call
// turn only.
//
// It is started at the first call (never at load: DllMain must not start a
// process), kept for the process's life and tied to it by a job object that
// ends it when the host ends, however the host ends. It speaks over two
// anonymous pipes whose far ends only it inherits, and its standard output
// and error are the host's. A companion that cannot be started, dies during
// a call, answers what is no reply, or has not answered within the read's
// bound (call_bound.h) fails the call and is ended; the next call starts a
// new one.
#pragma once

#include "bridge/protocol.h"

namespace tolvar::bridge {

// The call's code, with the document (its NUL included) in document when it
// is a card read and the companion answered. When it did not, the code is
// the failure's: kDriverLoadFailed (it cannot be started, died, answered
// garbage or not in time) or kOutOfMemory (the system lacks the memory or
// handles to start it), and no document.
struct CompanionAnswer {
    int code = 0;
    bool answered = false;
};
CompanionAnswer CallCompanion(Request request, char (&document)[kMaxDocumentBytes]);

// Ends the running companion, if any: a host thread ended inside a call,
// and what the companion answers next may be that call's.
void EndCompanion();

}  // namespace tolvar::bridge
