// A call of the library: the one call lock, the guarded call of a driver's
// entry point and the memory for its buffer (calls_posix.cpp, calls_win32.cpp).
#pragma once

#include <cstddef>

#include "abi/reader_driver_abi.h"

#include "platform/resource_shortage.h"

namespace tolvar::platform {

// The library's one call lock, taken and let go on the same thread, first
// come first served. Plain OS data with a static initialiser: nothing to
// construct, and nothing runs when the library is unloaded. LockCalls returns false at once, taking
// nothing, when the calling thread holds the lock already (a driver that lets
// the host's messages or timers run while it waits for a card): it must not
// wait for itself. On Windows, while the lock is held, the library's folder
// is the process's DLL directory, so that what drivers load by bare name
// while they run is found beside them; UnlockCalls
// puts back the host's own setting. The DLL directory is one per process:
// the host's stays its own between calls, and every copy of the library
// loaded in the process takes its turn at it before its own lock (the same
// thread may take it again, for another copy).
// POSIX: a child forked while another thread is inside a call gets the lock
// free; when that thread was inside the system's loader for a driver, the
// child's LoadSharedLibrary fails at once from then on.
bool LockCalls();
void UnlockCalls();
// Runs run(context) while the calling thread holds the call lock (taken by
// LockCalls), and ends the call: the lock is let go however the run ends,
// returned, thrown or unwound by a host's cancel. On Windows a structured
// exception that unwinds through it (a driver's fault, or one in
// the library's own code, such as a caller's buffer that is too short or not
// writable, which the host catches and carries on from) lets go of the lock,
// the mark and the host's DLL directory on its way, in the unwind pass only:
// the library does not handle the exception itself. A thread that ends
// inside a call (terminated, or by a driver's ExitThread) leaves the lock to
// the next call, which puts back the DLL directory that call found.
void RunHoldingCallLock(void (*run)(void* context), void* context);

// Driver entry points, as the reader-driver ABI declares them.
using ReadEntryPoint = TolvarReadEntryPoint;
using Step2EntryPoint = TolvarStep2EntryPoint;

// One call of a bound driver's entry point. On 32-bit Windows the stack
// pointer is kept aside over the call, so a driver built __cdecl by mistake
// (its arguments left on the stack), or declared with other arguments (it
// takes more or fewer bytes off), does no harm; `stackLeft` tells it. A
// structured exception that unwinds through the call lets go of the call lock
// (RunHoldingCallLock). The driver stays loaded then: what it raised (a C++
// exception's object and destructor) may be its own, and used after the
// unwind.
struct EntryPointCall {
    int result = 0;
    // Bytes the callee left on the stack: 0 as it should, the arguments'
    // TOLVAR_DRIVER_ARGUMENT_BYTES for __cdecl, below 0 when it took more
    // than them.
    int stackLeft = 0;
};
EntryPointCall CallEntryPoint(ReadEntryPoint entryPoint, int cardType, char* out);
EntryPointCall CallEntryPoint(Step2EntryPoint entryPoint, char* input, char* out);

// Memory for the drivers' buffer: `size` bytes (the same at every call) in
// a region of their own that end where a page the process may not touch
// begins, so that a driver writing past them faults there, in the driver,
// instead of reaching the library's or the host's memory. Made at the first
// call that asks (zero-filled) and kept for the later ones, so that a call
// costs no system call for it; given back when the library is unloaded (on
// Windows the module is pinned: it lasts as long as the process). Nothing is
// left to give back however a call ends (a host's cancel, a fault the host
// catches, a thread that ends inside a driver). Asked for under the call lock
// only. A region the system cannot give (memory, address space, its count of
// mappings) throws ResourceShortage; the next call asks again.
char* CallRegion(std::size_t size);

}  // namespace tolvar::platform
