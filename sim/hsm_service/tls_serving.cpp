#include "sim/hsm_service/tls_serving.h"

#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tolvar::sim {
namespace {

// One connection is served at a time: its session, and the run time's own
// hooks, put back when it closes.
gnutls_certificate_credentials_t identity = nullptr;
gnutls_session_t current = nullptr;
soap* served = nullptr;  // the context whose connection `current` carries
bool sendFailed = false;  // once a send has run out, the close_notify waits no more
struct PlainHooks {
    int (*send)(soap*, const char*, std::size_t) = nullptr;
    std::size_t (*receive)(soap*, char*, std::size_t) = nullptr;
    int (*shutdown)(soap*, SOAP_SOCKET, int) = nullptr;
    int (*close)(soap*, SOAP_SOCKET) = nullptr;
} plain;

// The records go out through the run time's own send, which waits no
// longer than the send time-out: a client that stops reading holds the
// service no longer than over plain HTTP, and never makes it spin.
ssize_t Push(gnutls_transport_ptr_t, const void* data, std::size_t size) {
    if (!sendFailed && plain.send(served, static_cast<const char*>(data), size) == SOAP_OK)
        return static_cast<ssize_t>(size);
    sendFailed = true;
    gnutls_transport_set_errno(current, EPIPE);
    return -1;
}

int Send(soap*, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = gnutls_record_send(current, data, size);
        if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
        if (sent <= 0) return SOAP_EOF;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return SOAP_OK;
}

std::size_t Receive(soap*, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t received = gnutls_record_recv(current, buffer, size);
        if (received == GNUTLS_E_AGAIN || received == GNUTLS_E_INTERRUPTED) continue;
        return received > 0 ? static_cast<std::size_t>(received) : 0;
    }
}

void Restore(soap& context) {
    if (current) gnutls_deinit(current);
    current = nullptr;
    context.fsend = plain.send;
    context.frecv = plain.receive;
    context.fshutdownsocket = plain.shutdown;
    context.fclosesocket = plain.close;
}

// The close_notify goes before the socket's shutdown.
int Shutdown(soap* context, SOAP_SOCKET socket, int how) {
    if (current) gnutls_bye(current, GNUTLS_SHUT_WR);
    return plain.shutdown(context, socket, how);
}

int Close(soap* context, SOAP_SOCKET socket) {
    int (*close)(soap*, SOAP_SOCKET) = plain.close;
    Restore(*context);
    return close(context, socket);
}

}  // namespace

std::string LoadTlsIdentity(const std::string& certificateFile, const std::string& keyFile) {
    if (gnutls_certificate_allocate_credentials(&identity) != GNUTLS_E_SUCCESS) return "no memory";
    int loaded = gnutls_certificate_set_x509_key_file(identity, certificateFile.c_str(), keyFile.c_str(),
                                                      GNUTLS_X509_FMT_PEM);
    return loaded < 0 ? gnutls_strerror(loaded) : "";
}

bool StartTls(soap& context, int stallSeconds) {
    plain = {context.fsend, context.frecv, context.fshutdownsocket, context.fclosesocket};
    const unsigned int stallMilliseconds = static_cast<unsigned int>(stallSeconds) * 1000;
    int result = gnutls_init(&current, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    if (result == GNUTLS_E_SUCCESS) result = gnutls_set_default_priority(current);
    if (result == GNUTLS_E_SUCCESS) result = gnutls_credentials_set(current, GNUTLS_CRD_CERTIFICATE, identity);
    if (result == GNUTLS_E_SUCCESS) {
        served = &context;
        sendFailed = false;
        // The run time's send bounds the whole transfer from this start too:
        // the handshake's, until the request's receipt starts its own.
        context.start = std::time(nullptr);
        gnutls_transport_set_int(current, static_cast<int>(context.socket));
        gnutls_transport_set_push_function(current, Push);
        gnutls_handshake_set_timeout(current, stallMilliseconds);
        gnutls_record_set_timeout(current, stallMilliseconds);
        do {
            result = gnutls_handshake(current);
        } while (result < 0 && !gnutls_error_is_fatal(result));
    }
    if (result < 0) {
        std::fprintf(stderr, "tolvar-hsm-sim: TLS handshake: %s\n", gnutls_strerror(result));
        Restore(context);
        context.fclosesocket(&context, context.socket);
        context.socket = SOAP_INVALID_SOCKET;
        return false;
    }
    context.fsend = Send;
    context.frecv = Receive;
    context.fshutdownsocket = Shutdown;
    context.fclosesocket = Close;
    return true;
}

}  // namespace tolvar::sim
