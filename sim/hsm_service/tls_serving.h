// tolvar-hsm-sim over HTTPS: a TLS server session (GnuTLS) on each accepted
// connection, under the run time's send, receive, shutdown and close hooks,
// so that the service's script and bounds hold as over plain HTTP.
#pragma once

#include <string>

#include "stdsoap2.h"

namespace tolvar::sim {

// Loads the certificate chain and key (PEM); "" when they serve, else why not.
std::string LoadTlsIdentity(const std::string& certificateFile, const std::string& keyFile);

// Starts TLS on the connection the context just accepted and routes its
// traffic through it; false (the connection closed, the reason on standard
// error) when the handshake fails, within the stall bound.
bool StartTls(soap& context, int stallSeconds);

}  // namespace tolvar::sim
