// A name service made slow on purpose, for the program it is linked into
// and the libraries that program loads: it stands in for glibc's
// asynchronous look-up (getaddrinfo_a, gai_suspend, gai_error, gai_cancel),
// as an LD_PRELOAD shim would, the program's own symbols coming first; and
// glibc's plain getaddrinfo, for the same names, which a forked child uses.
//
// "slow-MS.test" answers 127.0.0.1 after MS milliseconds, "never.test" never
// answers; any other name is looked up at once. A slow name with
// "-late-exit" after its number ("slow-150-late-exit.test") leaves the plain
// look-up's thread a tenth of a second after the answer ends before that
// thread is gone. An answer notifies as the
// request asked (a SIGEV_THREAD function runs on the look-up's thread).
#pragma once

#include <string>

namespace tolvar::test {

// How many look-ups of the name were started.
int LookupsOf(const std::string& name);
// How many look-ups have ended (answered), of all names.
int LookupsEnded();
// The address family the last look-up of the name asked for (AF_UNSPEC for
// no hints); -1 before any.
int LookupFamilyOf(const std::string& name);
// Makes the next wait in gai_suspend end with EAI_INTR, as glibc's does when
// a signal interrupts it; safe in a signal handler.
void InterruptLookupWait();

}  // namespace tolvar::test
