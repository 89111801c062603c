#include "hsm/soap_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "hsm/hsm_namespaces.h"

namespace tolvar::hsm {
namespace {

// The scheme that asks for TLS; the run time, built without a TLS library
// of its own, leaves the connection to Open.
constexpr char kTlsScheme[] = "https:";

bool AsksForTls(const char* endpoint) { return std::strncmp(endpoint, kTlsScheme, std::strlen(kTlsScheme)) == 0; }

// A deadline `seconds` from now; none for 0, the run time's "no limit".
platform::Deadline DeadlineIn(int seconds) {
    if (seconds <= 0) return platform::Deadline::max();
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

SoapSession::SoapSession(const HsmCallTimeouts& timeouts, const ServiceTrust& trust)
    : trust_(trust), soap_(std::make_unique<soap>()) {
    soap_set_namespaces(soap_.get(), HsmNamespaces());
    soap_->connect_timeout = timeouts.connectSeconds;
    soap_->send_timeout = timeouts.sendSeconds;
    soap_->recv_timeout = timeouts.receiveSeconds;
    // The receive time-out bounds each wait; the whole message is bounded
    // too, so that a service trickling a byte at a time holds a call no
    // longer than a silent one. Receive holds the reply to that time; the
    // run time's own setting names it in the fault report.
    soap_->transfer_timeout = timeouts.receiveSeconds;
    soap_->recv_maxlength = kMaxReplyBytes;
    receiveSeconds_ = timeouts.receiveSeconds;
    soap_->fprepareinitrecv = StartReply;
    soap_->fopen = Open;
    soap_->fclosesocket = Close;
    soap_->frecv = Receive;
    soap_->fsend = Send;
    // Wide strings travel as UTF-8; narrow ones (fault texts) stay UTF-8.
    soap_->mode |= SOAP_C_UTFSTRING;
    soap_->imode |= SOAP_C_UTFSTRING;
    soap_->omode |= SOAP_C_UTFSTRING;
    runtimeParse_ = soap_->fparse;
    soap_->fparse = ParseHttpHeaders;
    soap_->fpreparefinalrecv = EndReply;
    soap_->user = this;
}

SoapSession::~SoapSession() {
    soap_destroy(soap_.get());
    soap_end(soap_.get());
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
    session->replyDeadline_ = DeadlineIn(session->receiveSeconds_);
    return SOAP_OK;
}

// The host is looked up once, within the connect time-out, and both attempts
// use the answer; the connection then has a connect time-out of its own. The
// endpoint keeps the name, for the request's Host header. A look-up that
// runs out fails the attempt as a connection that could not be made. The
// report keeps pointers to its texts: they are copied into the context.
SOAP_SOCKET SoapSession::Open(soap* context, const char* endpoint, const char* host, int port) {
    auto* session = static_cast<SoapSession*>(context->user);
    session->tlsFailure_.clear();
    const bool tls = AsksForTls(endpoint);
    if (tls && !session->trust_.refusal.empty()) {
        session->tlsFailure_ = session->trust_.refusal;
        soap_set_receiver_error(context, soap_strdup(context, session->trust_.refusal.c_str()), "no connection tried",
                                SOAP_SSL_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    if (!IsServicePort(port)) {
        soap_set_receiver_error(context, kNotAPortMessage, "no connection tried", SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    if (!session->lookedUp_ || session->lookedUpHost_ != host) {
        session->hostAddress_ = platform::LookUpHost(host, DeadlineIn(context->connect_timeout));
        session->lookedUpHost_ = host;
        session->lookedUp_ = true;
    }
    const platform::HostAddress& address = session->hostAddress_;
    if (!address.found) {
        soap_set_receiver_error(context, soap_strdup(context, address.reason.c_str()), "get host by name failed", SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    platform::Connection connection =
        platform::ConnectTcp(address.address, static_cast<std::uint16_t>(port), DeadlineIn(context->connect_timeout));
    if (connection.socket == platform::kNoSocket) {
        soap_set_receiver_error(context, soap_strdup(context, connection.reason.c_str()), "connect failed", SOAP_TCP_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    if (tls) return session->StartTls(context, connection.socket, host);
    return static_cast<SOAP_SOCKET>(connection.socket);
}

namespace {

// The connection until the context holds it: the handshake's waits are
// cancellation points, and a host's cancel there must not leave it open.
class HeldSocket {
public:
    explicit HeldSocket(platform::SocketHandle socket) : socket_(socket) {}
    ~HeldSocket() {
        if (socket_ != platform::kNoSocket) platform::CloseSocket(socket_);
    }
    HeldSocket(const HeldSocket&) = delete;
    HeldSocket& operator=(const HeldSocket&) = delete;
    platform::SocketHandle HandOver() { return std::exchange(socket_, platform::kNoSocket); }

private:
    platform::SocketHandle socket_;
};

}  // namespace

// The handshake has a connect time-out of its own, as the connection had. A
// refusal closes the connection; the report names the check that failed,
// with the platform's words as its detail.
SOAP_SOCKET SoapSession::StartTls(soap* context, platform::SocketHandle socket, const char* host) {
    HeldSocket held(socket);
    platform::TlsStart start =
        platform::StartTls(socket, host, trust_.caFilePath, DeadlineIn(context->connect_timeout));
    if (start.check != platform::TlsCheck::Passed) {
        tlsFailure_ = TlsFailureText(start.check);
        soap_set_receiver_error(context, soap_strdup(context, tlsFailure_.c_str()), soap_strdup(context, start.reason.c_str()),
                                SOAP_SSL_ERROR);
        return SOAP_INVALID_SOCKET;
    }
    channel_ = start.channel;
    return static_cast<SOAP_SOCKET>(held.HandOver());
}

int SoapSession::Close(soap* context, SOAP_SOCKET socket) {
    auto* session = static_cast<SoapSession*>(context->user);
    if (session && session->channel_) {
        platform::EndTls(session->channel_);
        session->channel_ = nullptr;
    }
    platform::CloseSocket(static_cast<platform::SocketHandle>(socket));
    return SOAP_OK;
}

// Without a connection (an endpoint that names no host) the run time would
// send the request to the process's standard output and read the reply from
// its standard input: the host's console must never carry card values, nor
// the host's input be taken. Such a call fails as a connection that closed.
int SoapSession::Send(soap* context, const char* data, std::size_t size) {
    if (!soap_valid_socket(context->socket)) return SOAP_EOF;
    auto* session = static_cast<SoapSession*>(context->user);
    const platform::Deadline deadline = DeadlineIn(context->send_timeout);
    const bool sent = session->channel_
                          ? platform::TlsSendAll(session->channel_, data, size, deadline)
                          : platform::SendAll(static_cast<platform::SocketHandle>(context->socket), data, size, deadline);
    return sent ? SOAP_OK : SOAP_EOF;
}

// Each wait ends at the receive time-out or at the end of the reply's time,
// whichever comes first; nothing (the end of the stream) once that is used up.
std::size_t SoapSession::Receive(soap* context, char* buffer, std::size_t size) {
    if (!soap_valid_socket(context->socket)) return 0;
    auto* session = static_cast<SoapSession*>(context->user);
    const platform::Deadline deadline = std::min(DeadlineIn(context->recv_timeout), session->replyDeadline_);
    if (session->channel_) return platform::TlsReceiveSome(session->channel_, buffer, size, deadline);
    return platform::ReceiveSome(static_cast<platform::SocketHandle>(context->socket), buffer, size, deadline);
}

}  // namespace tolvar::hsm
