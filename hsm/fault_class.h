// The class of a SOAP Fault the service sent, from its code's namespace and
// local name. Every stack picks its own prefix for the envelope namespace
// (SOAP-ENV, soap, soapenv, S), and SOAP 1.1 refines codes with dots
// (Server.userException belongs to Server), so neither the prefix nor the
// whole local name may decide.
#pragma once

#include <string_view>

#include "stdsoap2.h"

namespace tolvar::hsm {

inline constexpr std::string_view kSoap11EnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoap12EnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";

struct QualifiedName {
    std::string_view namespaceUri;
    std::string_view localName;
};

// SOAP_CLI_FAULT (Client, Sender), SOAP_SVR_FAULT (Server, Receiver),
// SOAP_MUSTUNDERSTAND, SOAP_VERSIONMISMATCH for a code in either envelope
// namespace, judged by its local name up to the first dot; SOAP_FAULT for
// any other code.
int FaultClass(QualifiedName code);

// A fault code as the run time keeps it once read: it has resolved the prefix
// in the received message's own bindings and written either the prefix of
// the namespace table's row ("SOAP-ENV:Server") or the URI in quotes
// ("\"urn:x\":Server"); without a prefix or default namespace, "\"\":Server".
QualifiedName ResolveFaultCode(std::string_view code, const Namespace* table);

// After a failed call, before its fault report: the class of the Fault it
// received (SOAP 1.2: of its Code's Value; a Subcode only refines it; a Fault
// without a code is of no class), or result as it is when the failure was no
// Fault.
int ClassifyReceivedFault(soap* context, int result);

}  // namespace tolvar::hsm
