// The XML namespace table of the HSM service contract, for
// soap_set_namespaces. The run time is built without a global table, so
// every SOAP context of the library or the simulated service installs this one.
#pragma once

#include "stdsoap2.h"

namespace tolvar::hsm {

// SOAP-ENV, SOAP-ENC, xsi, xsd, then ns2 (SQL exception namespace) and ns1
// (service target namespace), the last two as the build configured them.
const Namespace* HsmNamespaces();

}  // namespace tolvar::hsm
