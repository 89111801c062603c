#include "hsm/fault_class.h"

namespace tolvar::hsm {
namespace {

bool IsFaultResult(int result) {
    return result == SOAP_FAULT || result == SOAP_CLI_FAULT || result == SOAP_SVR_FAULT ||
           result == SOAP_MUSTUNDERSTAND || result == SOAP_VERSIONMISMATCH;
}

// The URI of a namespace table row: the one the received message used when
// the row accepted it by its pattern (a dated SOAP 1.2 URI), else its own.
std::string_view TableUri(const Namespace* table, std::string_view prefix) {
    for (const Namespace* row = table; row && row->id; ++row) {
        if (prefix == row->id) return row->out ? row->out : (row->ns ? row->ns : "");
    }
    return {};
}

}  // namespace

int FaultClass(QualifiedName code) {
    if (code.namespaceUri != kSoap11EnvelopeNamespace && code.namespaceUri != kSoap12EnvelopeNamespace) {
        return SOAP_FAULT;
    }
    std::string_view name = code.localName.substr(0, code.localName.find('.'));
    if (name == "Client" || name == "Sender") return SOAP_CLI_FAULT;
    if (name == "Server" || name == "Receiver") return SOAP_SVR_FAULT;
    if (name == "MustUnderstand") return SOAP_MUSTUNDERSTAND;
    if (name == "VersionMismatch") return SOAP_VERSIONMISMATCH;
    return SOAP_FAULT;
}

QualifiedName ResolveFaultCode(std::string_view code, const Namespace* table) {
    if (!code.empty() && code.front() == '"') {
        std::size_t close = code.find('"', 1);
        if (close == std::string_view::npos || close + 1 >= code.size() || code[close + 1] != ':') {
            return {{}, code};
        }
        return {code.substr(1, close - 1), code.substr(close + 2)};
    }
    std::size_t colon = code.find(':');
    if (colon == std::string_view::npos) return {{}, code};
    return {TableUri(table, code.substr(0, colon)), code.substr(colon + 1)};
}

int ClassifyReceivedFault(soap* context, int result) {
    if (!IsFaultResult(result) || !context->fault) return result;
    const char* code = *soap_faultcode(context);
    return FaultClass(ResolveFaultCode(code ? code : "", context->local_namespaces));
}

}  // namespace tolvar::hsm
