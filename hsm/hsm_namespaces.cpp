#include "hsm/hsm_namespaces.h"

#ifndef TOLVAR_HSM_SERVICE_NAMESPACE
#error "TOLVAR_HSM_SERVICE_NAMESPACE: the HSM service's target namespace (a build setting)"
#endif
#ifndef TOLVAR_HSM_SQL_NAMESPACE
#error "TOLVAR_HSM_SQL_NAMESPACE: the namespace of the service's SQL exception (a build setting)"
#endif

namespace tolvar::hsm {
namespace {

// The third column is what is also accepted on input: SOAP 1.2 and any dated
// XML Schema namespace.
const Namespace kNamespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope",
     nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding",
     nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns2", TOLVAR_HSM_SQL_NAMESPACE, nullptr, nullptr},
    {"ns1", TOLVAR_HSM_SERVICE_NAMESPACE, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const Namespace* HsmNamespaces() { return kNamespaces; }

}  // namespace tolvar::hsm
