// A name service made slow on purpose, for the program it is linked into
// and the libraries that program loads: it stands in for glibc's
// getaddrinfo, as an LD_PRELOAD shim would, the program's own symbols coming
// first.
//
// "slow-MS.test" answers 127.0.0.1 after MS milliseconds, "never.test" never
// answers; any other name goes to the system's own look-up. A slow name with
// "-late-exit" after its number ("slow-150-late-exit.test") leaves the
// look-up's thread a tenth of a second after the answer before that thread
// is gone.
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

}  // namespace tolvar::test
