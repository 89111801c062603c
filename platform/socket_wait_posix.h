// The POSIX connection's one wait, for the files of the OS layer that wait
// on the HSM service's socket (network_posix.cpp, tls_posix.cpp).
#pragma once

#include "platform/network.h"

namespace tolvar::platform {

// Until the socket is ready for `events` (poll's) or the deadline: false at
// the deadline. A poll that a signal interrupted goes on with the time
// left. A cancellation point.
bool WaitForSocket(int socket, short events, Deadline deadline);

}  // namespace tolvar::platform
