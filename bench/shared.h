// The one staged workstation of a benchmark run: the library stays loaded
// for the whole run, as in a host.
#pragma once

#include <string>

#include "bench/workstation.h"

namespace tolvar::bench {

Workstation& SharedWorkstation();

}  // namespace tolvar::bench

namespace tolvar::bench {

// The simulated HSM service, started once for the run on a free loopback
// port; 0 when it could not be started.
int SharedHsmServicePort();

// The service endpoint at a loopback port, as the library builds it.
std::string HsmEndpoint(int port);

}  // namespace tolvar::bench
