// How long the 64-bit DLL waits for the companion's answer to one call: the
// longest a read of the 32-bit library can take, plus a margin. Past it the
// companion counts as hung: it is ended and the call fails.
#pragma once

#include "hsm/hsm_service_call.h"

namespace tolvar::bridge {

// A driver's entry point has no bound of the library's own (a driver may wait
// for a card): this allowance is what one call may take, the longest wait of
// the simulated drivers.
inline constexpr int kDriverCallAllowanceSeconds = 60;
// The most driver calls one read makes: the probe's four slots, then the
// HSM-assisted read's two steps.
inline constexpr int kMostDriverCalls = 4 + 2;
// The service exchange: the name's look-up (bounded by the connect time-out,
// once a read), then each attempt's connect, send and receive.
inline constexpr int kServiceExchangeSeconds =
    hsm::kConnectTimeoutSeconds +
    hsm::kMaxAttempts * (hsm::kConnectTimeoutSeconds + hsm::kSendTimeoutSeconds + hsm::kReceiveTimeoutSeconds);
// For the companion's own start, the library's load and the pipes.
inline constexpr int kMarginSeconds = 10;

inline constexpr int kCallBoundSeconds =
    kMostDriverCalls * kDriverCallAllowanceSeconds + kServiceExchangeSeconds + kMarginSeconds;
static_assert(kServiceExchangeSeconds == 46, "the service exchange's bound, as the README's table gives it");

}  // namespace tolvar::bridge
