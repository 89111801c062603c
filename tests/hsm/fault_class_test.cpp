// The class of a received Fault: by its code's namespace and its local name
// up to the first dot, whatever prefix the service chose; and the code as the
// run time keeps it, split back into namespace and local name.
#include <gtest/gtest.h>

#include <string>

#include "hsm/fault_class.h"
#include "hsm/hsm_namespaces.h"

namespace tolvar::test {
namespace {

using hsm::FaultClass;
using hsm::kSoap11EnvelopeNamespace;
using hsm::kSoap12EnvelopeNamespace;

struct ClassCase {
    std::string_view uri;
    std::string_view local;
    int expected;
};

TEST(FaultClass, ByEnvelopeNamespaceAndTheLocalNameUpToTheFirstDot) {
    const ClassCase cases[] = {
        {kSoap11EnvelopeNamespace, "Client", SOAP_CLI_FAULT},
        {kSoap11EnvelopeNamespace, "Server", SOAP_SVR_FAULT},
        {kSoap11EnvelopeNamespace, "Server.userException", SOAP_SVR_FAULT},
        {kSoap11EnvelopeNamespace, "Client.Authentication.Expired", SOAP_CLI_FAULT},
        {kSoap11EnvelopeNamespace, "MustUnderstand", SOAP_MUSTUNDERSTAND},
        {kSoap11EnvelopeNamespace, "VersionMismatch", SOAP_VERSIONMISMATCH},
        {kSoap12EnvelopeNamespace, "Sender", SOAP_CLI_FAULT},
        {kSoap12EnvelopeNamespace, "Receiver", SOAP_SVR_FAULT},
        {kSoap12EnvelopeNamespace, "MustUnderstand", SOAP_MUSTUNDERSTAND},
        {kSoap12EnvelopeNamespace, "VersionMismatch", SOAP_VERSIONMISMATCH},
        {kSoap12EnvelopeNamespace, "DataEncodingUnknown", SOAP_FAULT},
        // Names are case-sensitive, and a class is the whole first part.
        {kSoap11EnvelopeNamespace, "server", SOAP_FAULT},
        {kSoap11EnvelopeNamespace, "ServerError", SOAP_FAULT},
        {kSoap11EnvelopeNamespace, ".Server", SOAP_FAULT},
        {kSoap11EnvelopeNamespace, "", SOAP_FAULT},
        // The right name in another namespace, or in none, is no class.
        {"urn:example", "Server", SOAP_FAULT},
        {"http://schemas.xmlsoap.org/soap/envelope", "Server", SOAP_FAULT},
        {"http://www.w3.org/2001/12/soap-envelope", "Receiver", SOAP_FAULT},
        {TOLVAR_HSM_SERVICE_NAMESPACE, "Server", SOAP_FAULT},
        {"", "Client", SOAP_FAULT},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + std::string(c.local));
        EXPECT_EQ(FaultClass({c.uri, c.local}), c.expected);
    }
}

struct ResolveCase {
    const char* code;
    std::string_view uri;
    std::string_view local;
};

TEST(ResolveFaultCode, ReadsTheTablePrefixOrTheQuotedUri) {
    const ResolveCase cases[] = {
        {"SOAP-ENV:Server.userException", kSoap11EnvelopeNamespace, "Server.userException"},
        {"ns1:Fail", TOLVAR_HSM_SERVICE_NAMESPACE, "Fail"},
        {"\"urn:example\":Server", "urn:example", "Server"},
        {"\"\":Client", "", "Client"},
        // Not of the run time's making: no namespace.
        {"Server", "", "Server"},
        {"nobody:Server", "", "Server"},
        {"\"urn:unclosed:Server", "", "\"urn:unclosed:Server"},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.code);
        hsm::QualifiedName name = hsm::ResolveFaultCode(c.code, hsm::HsmNamespaces());
        EXPECT_EQ(name.namespaceUri, c.uri);
        EXPECT_EQ(name.localName, c.local);
    }
}

}  // namespace
}  // namespace tolvar::test
