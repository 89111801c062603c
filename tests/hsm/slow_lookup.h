// A name service made slow on purpose: SlowGetAddrInfo stands in for glibc's
// getaddrinfo in the system-call table of the library a test loaded
// (UseSlowLookUp).
//
// "slow-MS.test" answers 127.0.0.1 after MS milliseconds, "never.test" never
// answers; any other name goes to the system's own look-up. A slow name with
// "-late-exit" after its number ("slow-150-late-exit.test") leaves the
// look-up's thread a tenth of a second after the answer before that thread
// is gone.
#pragma once

#include <netdb.h>

#include <string>

namespace tolvar::test {

int SlowGetAddrInfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result) noexcept;
// Puts SlowGetAddrInfo into the table of the library loaded from `path` (its
// test build, which exports the setter); false when it cannot.
bool UseSlowLookUp(const std::string& path);

// How many look-ups of the name were started.
int LookupsOf(const std::string& name);
// How many look-ups have ended (answered), of all names.
int LookupsEnded();
// The address family the last look-up of the name asked for (AF_UNSPEC for
// no hints); -1 before any.
int LookupFamilyOf(const std::string& name);

}  // namespace tolvar::test
