#include "hsm/soap_session.h"

#include "hsm/hsm_namespaces.h"

namespace tolvar::hsm {

SoapSession::SoapSession(const HsmCallTimeouts& timeouts) {
    soap_set_namespaces(&soap_, HsmNamespaces());
    soap_.connect_timeout = timeouts.connectSeconds;
    soap_.send_timeout = timeouts.sendSeconds;
    soap_.recv_timeout = timeouts.receiveSeconds;
    // The receive time-out bounds each wait; this bounds the whole message,
    // so that a service trickling a byte at a time holds a call no longer
    // than a silent one.
    soap_.transfer_timeout = timeouts.receiveSeconds;
    soap_.recv_maxlength = kMaxReplyBytes;
    // Wide strings travel as UTF-8; narrow ones (fault texts) stay UTF-8.
    soap_.mode |= SOAP_C_UTFSTRING;
    soap_.imode |= SOAP_C_UTFSTRING;
    soap_.omode |= SOAP_C_UTFSTRING;
#ifdef MSG_NOSIGNAL
    // A peer that drops the connection mid-request must fail the send,
    // not raise SIGPIPE in the host's process.
    soap_.socket_flags = MSG_NOSIGNAL;
#endif
    runtimeParse_ = soap_.fparse;
    soap_.fparse = ParseHttpHeaders;
    soap_.user = this;
}

SoapSession::~SoapSession() {
    soap_destroy(&soap_);
    soap_end(&soap_);
}

// The run time's own header parsing, then a refusal of MIME and DIME replies:
// the contract has no attachments. A status left in place would make the run
// time read the body first and report the status instead.
int SoapSession::ParseHttpHeaders(soap* context) {
    auto* session = static_cast<SoapSession*>(context->user);
    int result = session->runtimeParse_(context);
    if (result == SOAP_OK && (context->imode & (SOAP_ENC_MIME | SOAP_ENC_DIME))) {
        result = context->imode & SOAP_ENC_MIME ? SOAP_MIME_ERROR : SOAP_DIME_ERROR;
        context->status = 0;
    }
    return context->error = result;
}

}  // namespace tolvar::hsm
