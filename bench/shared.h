// The one staged workstation of a benchmark run: the library stays loaded
// for the whole run, as in a host.
#pragma once

#include <string>

#include <json/value.h>

#include "bench/os.h"
#include "bench/workstation.h"

namespace tolvar::bench {

Workstation& SharedWorkstation();

// The document of the staged direct read, built as the library builds it.
Json::Value FullSuccessDocument();

// The staged direct read's floor, with the instant driver in slot 1:
// document is the library's text for it, with its NUL (kept by the caller).
DirectReadJob StagedDirectReadJob(const std::string& document);

}  // namespace tolvar::bench

namespace tolvar::bench {

// The simulated HSM service, started once for the run on a free loopback
// port; 0 when it could not be started.
int SharedHsmServicePort();

// The service endpoint at a loopback port, as the library builds it.
std::string HsmEndpoint(int port);

}  // namespace tolvar::bench
