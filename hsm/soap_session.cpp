#include "hsm/soap_session.h"

#include "hsm/hsm_namespaces.h"

namespace tolvar::hsm {

SoapSession::SoapSession(const HsmCallTimeouts& timeouts) {
    soap_set_namespaces(&soap_, HsmNamespaces());
    soap_.connect_timeout = timeouts.connectSeconds;
    soap_.send_timeout = timeouts.sendSeconds;
    soap_.recv_timeout = timeouts.receiveSeconds;
    // The receive time-out bounds each wait; the whole message is bounded
    // too, so that a service trickling a byte at a time holds a call no
    // longer than a silent one. The run time's own bound keeps whole seconds
    // and lets a wait begun run its full time-out: it stays as a backstop
    // (and bounds the send), and Receive holds the reply to the same time.
    soap_.transfer_timeout = timeouts.receiveSeconds;
    soap_.recv_maxlength = kMaxReplyBytes;
    receiveSeconds_ = timeouts.receiveSeconds;
    soap_.fprepareinitrecv = StartReply;
    runtimeReceive_ = soap_.frecv;
    soap_.frecv = Receive;
    runtimeSend_ = soap_.fsend;
    soap_.fsend = Send;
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
    soap_.fpreparefinalrecv = EndReply;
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
    // The run time reads an HTTP error's body for its report into room sized
    // by the declared length, which the peer may set to any number; no more
    // than the cap can arrive.
    if (context->length > context->recv_maxlength) context->length = context->recv_maxlength;
    if (result == SOAP_OK && (context->imode & (SOAP_ENC_MIME | SOAP_ENC_DIME))) {
        result = context->imode & SOAP_ENC_MIME ? SOAP_MIME_ERROR : SOAP_DIME_ERROR;
        context->status = 0;
    }
    return context->error = result;
}

// A reply without an HTTP head never meets ParseHttpHeaders: the run time
// takes one that opens with a boundary as MIME. Its receipt, bounded like any
// other, ends refused once parts were read (the run time has dropped the MIME
// mode at the closing boundary by then).
int SoapSession::EndReply(soap* context) { return context->mime.list ? SOAP_MIME_ERROR : SOAP_OK; }

int SoapSession::StartReply(soap* context) {
    auto* session = static_cast<SoapSession*>(context->user);
    session->replyDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(session->receiveSeconds_);
    return SOAP_OK;
}

// The run time's receive, its wait cut to what is left of the reply's time;
// nothing (the end of the stream) once that is used up. The time-out is put
// back for the run time's fault report, which names it.
// Without a connection (an endpoint that names no host) the run time would
// send the request to the process's standard output and read the reply from
// its standard input: the host's console must never carry card values, nor
// the host's input be taken. Such a call fails as a connection that closed.
int SoapSession::Send(soap* context, const char* data, std::size_t size) {
    if (!soap_valid_socket(context->socket)) return SOAP_EOF;
    return static_cast<SoapSession*>(context->user)->runtimeSend_(context, data, size);
}

std::size_t SoapSession::Receive(soap* context, char* buffer, std::size_t size) {
    if (!soap_valid_socket(context->socket)) return 0;
    auto* session = static_cast<SoapSession*>(context->user);
    if (session->receiveSeconds_ <= 0) return session->runtimeReceive_(context, buffer, size);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(session->replyDeadline_ -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    int configured = context->recv_timeout;
    if (left < std::chrono::seconds(configured)) context->recv_timeout = -static_cast<int>(left.count());
    std::size_t received = session->runtimeReceive_(context, buffer, size);
    context->recv_timeout = configured;
    return received;
}

}  // namespace tolvar::hsm
