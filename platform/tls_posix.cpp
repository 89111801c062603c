// The POSIX side of TLS to the HSM service: a GnuTLS client session whose
// transport is the connection's own SendAll and ReceiveSome, so that every
// wait of the handshake and of the records ends at its deadline, resumes
// after a signal and never raises SIGPIPE, as the plain exchange's do.
// GnuTLS runs with the thread's cancellation held off and never waits for
// the peer itself: a host's cancel that unwound through it would leave the
// buffers of the record in progress allocated for good. Each wait for the
// peer's bytes is here instead, outside GnuTLS, where a cancel acts as in the
// plain exchange's waits.
#include "platform/tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "platform/cancel_held_posix.h"
#include "platform/socket_wait_posix.h"
#include "platform/system_calls.h"

namespace tolvar::platform {

struct TlsChannel {
    SocketHandle socket = kNoSocket;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    Deadline deadline = Deadline::max();  // of the call in progress; the transport's waits end there
};

namespace {

// Only TLS 1.2 and later, on top of the system's own policy.
constexpr char kVersionsAllowed[] = "-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// The most that is sent to GnuTLS at once; it cuts records itself.
constexpr std::size_t kMaxSendChunk = 16 * 1024;
constexpr char kTimeFormat[] = "%Y-%m-%d %H:%M:%S";
constexpr std::size_t kTimeTextSize = sizeof "YYYY-MM-DD HH:MM:SS";

bool DeadlinePassed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// GnuTLS's global start, once, on the first session rather than when the
// library is loaded, with cancellation held off: it reads the system's
// policy file, and a cancel inside a static's start would leave the start
// to be tried again by a thread that finds the library half set up.
bool TlsLibraryReady() {
    static const bool ready = [] {
        CancelHeld held;
        return gnutls_global_init() == GNUTLS_E_SUCCESS;
    }();
    return ready;
}

ssize_t Push(gnutls_transport_ptr_t transport, const void* data, std::size_t size) {
    auto* channel = static_cast<TlsChannel*>(transport);
    if (SendAll(channel->socket, static_cast<const char*>(data), size, channel->deadline))
        return static_cast<ssize_t>(size);
    gnutls_transport_set_errno(channel->session, DeadlinePassed(channel->deadline) ? ETIMEDOUT : EPIPE);
    return -1;
}

// What has come, without waiting: "again" when nothing has, for Drive to
// wait. The end of the stream reads as such; a wait that ran out as an
// error, so that GnuTLS gives up at once.
ssize_t Pull(gnutls_transport_ptr_t transport, void* buffer, std::size_t size) {
    auto* channel = static_cast<TlsChannel*>(transport);
    pollfd entry{static_cast<int>(channel->socket), POLLIN, 0};
    const int ready = sys::poll(&entry, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        gnutls_transport_set_errno(channel->session, EAGAIN);
        return -1;
    }
    std::size_t received = ReceiveSome(channel->socket, static_cast<char*>(buffer), size, channel->deadline);
    if (received > 0) return static_cast<ssize_t>(received);
    if (!DeadlinePassed(channel->deadline)) return 0;
    gnutls_transport_set_errno(channel->session, ETIMEDOUT);
    return -1;
}

// GnuTLS's own wait would poll the transport pointer as if it were a
// descriptor; Pull answers "again" instead, and Drive waits.
int PullTimeout(gnutls_transport_ptr_t, unsigned int) { return 1; }

// One GnuTLS step (a handshake, a record's receipt or send) to its end,
// with cancellation held off inside GnuTLS; each time it would wait for the
// peer, the wait is here, bounded by the channel's deadline.
template <typename Step>
ssize_t Drive(TlsChannel* channel, Step step) {
    for (;;) {
        ssize_t result;
        {
            CancelHeld held;
            result = step();
        }
        if (result != GNUTLS_E_AGAIN && result != GNUTLS_E_INTERRUPTED) return result;
        const short events = gnutls_record_get_direction(channel->session) == 0 ? POLLIN : POLLOUT;
        if (!WaitForSocket(static_cast<int>(channel->socket), events, channel->deadline)) return GNUTLS_E_TIMEDOUT;
    }
}

void Free(TlsChannel* channel) {
    if (channel->session) gnutls_deinit(channel->session);
    if (channel->credentials) gnutls_certificate_free_credentials(channel->credentials);
    delete channel;
}

// A channel in the making, freed on every way out, a host's cancel in the
// handshake among them.
struct FreeChannel {
    void operator()(TlsChannel* channel) const { Free(channel); }
};
using ChannelInMaking = std::unique_ptr<TlsChannel, FreeChannel>;

// The session's credentials trust the CA file alone, or the system's roots.
TlsStart LoadTrust(TlsChannel* channel, const std::string& caFilePath) {
    TlsStart start;
    if (gnutls_certificate_allocate_credentials(&channel->credentials) != GNUTLS_E_SUCCESS) {
        start.check = TlsCheck::Resources;
        start.reason = "no memory for the TLS credentials";
        return start;
    }
    if (caFilePath.empty()) {
        const int roots = gnutls_certificate_set_x509_system_trust(channel->credentials);
        if (roots < 0) {
            start.check = TlsCheck::CaFile;
            start.reason = std::string("the system's trusted roots: ") + gnutls_strerror(roots);
            return start;
        }
    } else if (std::error_code error; !std::filesystem::is_regular_file(caFilePath, error)) {
        // A FIFO or a device would hold the read for ever.
        start.check = TlsCheck::CaFile;
        start.reason = caFilePath + ": not a regular file";
        return start;
    } else {
        const int loaded =
            gnutls_certificate_set_x509_trust_file(channel->credentials, caFilePath.c_str(), GNUTLS_X509_FMT_PEM);
        if (loaded <= 0) {
            start.check = TlsCheck::CaFile;
            start.reason = caFilePath + ": " + (loaded < 0 ? gnutls_strerror(loaded) : "no certificate in it");
            return start;
        }
    }
    start.check = TlsCheck::Passed;
    return start;
}

bool IsAddress(const std::string& hostName, unsigned char (&bytes)[16], std::size_t& length) {
    if (inet_pton(AF_INET, hostName.c_str(), bytes) == 1) return length = 4, true;
    if (inet_pton(AF_INET6, hostName.c_str(), bytes) == 1) return length = 16, true;
    return false;
}

TlsStart NewSession(TlsChannel* channel, const std::string& hostName) {
    TlsStart start;
    start.check = TlsCheck::Resources;
    if (gnutls_init(&channel->session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL) != GNUTLS_E_SUCCESS) {
        channel->session = nullptr;
        start.reason = "no memory for the TLS session";
        return start;
    }
    const char* failedAt = nullptr;
    if (gnutls_set_default_priority_append(channel->session, kVersionsAllowed, &failedAt, 0) != GNUTLS_E_SUCCESS ||
        gnutls_credentials_set(channel->session, GNUTLS_CRD_CERTIFICATE, channel->credentials) != GNUTLS_E_SUCCESS) {
        start.reason = "the TLS session could not be set up";
        return start;
    }
    unsigned char address[16];
    std::size_t addressLength = 0;
    // Server Name Indication names hosts, never addresses.
    if (!IsAddress(hostName, address, addressLength))
        gnutls_server_name_set(channel->session, GNUTLS_NAME_DNS, hostName.data(), hostName.size());
    gnutls_transport_set_ptr(channel->session, channel);
    gnutls_transport_set_push_function(channel->session, Push);
    gnutls_transport_set_pull_function(channel->session, Pull);
    gnutls_transport_set_pull_timeout_function(channel->session, PullTimeout);
    gnutls_handshake_set_timeout(channel->session, 0);  // the transport's deadline bounds it
    start.check = TlsCheck::Passed;
    return start;
}

std::string TimeText(std::time_t time) {
    std::tm parts{};
    char text[kTimeTextSize] = "";
    if (time != static_cast<std::time_t>(-1) && gmtime_r(&time, &parts)) std::strftime(text, sizeof text, kTimeFormat, &parts);
    return text;
}

std::string DistinguishedName(int (*get)(gnutls_x509_crt_t, gnutls_datum_t*), gnutls_x509_crt_t certificate) {
    gnutls_datum_t name{};
    if (get(certificate, &name) != GNUTLS_E_SUCCESS) return {};
    std::string text(reinterpret_cast<const char*>(name.data), name.size);
    gnutls_free(name.data);
    return text;
}

// The subjectAltName entries that name hosts: DNS names, and addresses in
// their usual text.
std::vector<std::string> HostNames(gnutls_x509_crt_t certificate) {
    std::vector<std::string> names;
    for (unsigned int index = 0;; ++index) {
        char value[256];
        std::size_t size = sizeof value;
        const int type = gnutls_x509_crt_get_subject_alt_name(certificate, index, value, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (type == GNUTLS_SAN_DNSNAME) {
            names.emplace_back(value, size);
        } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char text[INET6_ADDRSTRLEN] = "";
            if (inet_ntop(size == 4 ? AF_INET : AF_INET6, value, text, sizeof text)) names.emplace_back(text);
        }
    }
    return names;
}

// The service's own certificate, the first the peer sent.
gnutls_x509_crt_t PeerCertificate(gnutls_session_t session) {
    unsigned int count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!chain || count == 0) return nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    if (gnutls_x509_crt_init(&certificate) != GNUTLS_E_SUCCESS) return nullptr;
    if (gnutls_x509_crt_import(certificate, &chain[0], GNUTLS_X509_FMT_DER) != GNUTLS_E_SUCCESS) {
        gnutls_x509_crt_deinit(certificate);
        return nullptr;
    }
    return certificate;
}

TlsCertificateInfo DescribeCertificate(gnutls_x509_crt_t certificate) {
    TlsCertificateInfo info;
    info.subject = DistinguishedName(gnutls_x509_crt_get_dn2, certificate);
    info.issuer = DistinguishedName(gnutls_x509_crt_get_issuer_dn2, certificate);
    info.names = HostNames(certificate);
    info.notBefore = TimeText(gnutls_x509_crt_get_activation_time(certificate));
    info.notAfter = TimeText(gnutls_x509_crt_get_expiration_time(certificate));
    return info;
}

// The host name against the subjectAltName entries only: an address against
// the address entries, a name against the DNS ones (GnuTLS's match, with
// its wildcard rules; with DNS entries present it never falls back to the
// subject's common name).
bool NamesHost(gnutls_x509_crt_t certificate, const std::string& hostName) {
    unsigned char address[16];
    std::size_t addressLength = 0;
    const bool isAddress = IsAddress(hostName, address, addressLength);
    bool hasDnsName = false;
    for (unsigned int index = 0;; ++index) {
        unsigned char value[256];
        std::size_t size = sizeof value;
        const int type = gnutls_x509_crt_get_subject_alt_name(certificate, index, value, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        if (type == GNUTLS_SAN_DNSNAME) hasDnsName = true;
        if (isAddress && type == GNUTLS_SAN_IPADDRESS && size == addressLength &&
            std::memcmp(value, address, size) == 0)
            return true;
    }
    return !isAddress && hasDnsName && gnutls_x509_crt_check_hostname2(certificate, hostName.c_str(), 0) != 0;
}

// The chain, its purpose and the dates, from the trust loaded; then the host
// name.
TlsStart Verify(gnutls_session_t session, const std::string& hostName) {
    TlsStart start;
    gnutls_x509_crt_t certificate = PeerCertificate(session);
    if (!certificate) {
        start.check = TlsCheck::Chain;
        start.reason = "the service sent no certificate";
        return start;
    }
    start.peer = DescribeCertificate(certificate);
    unsigned int status = 0;
    // The chain must be meant for a TLS server too: a certificate the CA
    // issued for clients only names no service, whatever its names say.
    gnutls_typed_vdata_st purpose{GNUTLS_DT_KEY_PURPOSE_OID,
                                  reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
    const int verified = gnutls_certificate_verify_peers(session, &purpose, 1, &status);
    constexpr unsigned int kDates = GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED;
    if (verified != GNUTLS_E_SUCCESS) {
        start.check = TlsCheck::Chain;
        start.reason = std::string("the chain could not be verified: ") + gnutls_strerror(verified);
    } else if (status != 0) {
        start.check = (status & ~(kDates | GNUTLS_CERT_INVALID)) != 0 ? TlsCheck::Chain : TlsCheck::Validity;
        gnutls_datum_t words{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &words, 0) == GNUTLS_E_SUCCESS) {
            start.reason.assign(reinterpret_cast<const char*>(words.data), words.size);
            gnutls_free(words.data);
        }
    } else if (!NamesHost(certificate, hostName)) {
        start.check = TlsCheck::HostName;
        start.reason = "the certificate's subjectAltName does not name " + hostName;
    } else {
        start.check = TlsCheck::Passed;
    }
    gnutls_x509_crt_deinit(certificate);
    return start;
}

// A service that speaks only older versions answers the client's hello
// with protocol_version; a record of an unknown version is mere noise.
TlsCheck HandshakeFailure(TlsChannel* channel, int error) {
    if (error == GNUTLS_E_MEMORY_ERROR) return TlsCheck::Resources;
    if (error == GNUTLS_E_FATAL_ALERT_RECEIVED &&
        gnutls_alert_get(channel->session) == GNUTLS_A_PROTOCOL_VERSION)
        return TlsCheck::Version;
    if (DeadlinePassed(channel->deadline)) return TlsCheck::TimedOut;
    return TlsCheck::Handshake;
}

TlsStart Handshake(TlsChannel* channel, const std::string& hostName) {
    TlsStart start;
    int result;
    do {
        result = static_cast<int>(Drive(channel, [channel] { return gnutls_handshake(channel->session); }));
    } while (result < 0 && !gnutls_error_is_fatal(result) && !DeadlinePassed(channel->deadline));
    if (result < 0) {
        start.check = HandshakeFailure(channel, result);
        start.reason = gnutls_strerror(result);
        if (result == GNUTLS_E_FATAL_ALERT_RECEIVED)
            start.reason += std::string(": ") + gnutls_alert_get_name(gnutls_alert_get(channel->session));
        return start;
    }
    return Verify(channel->session, hostName);
}

}  // namespace

TlsStart StartTls(SocketHandle socket, const std::string& hostName, const std::string& caFilePath, Deadline deadline) {
    TlsStart start;
    if (!TlsLibraryReady()) {
        start.check = TlsCheck::Resources;
        start.reason = "the TLS library could not start";
        return start;
    }
    ChannelInMaking channel(new (std::nothrow) TlsChannel);
    if (!channel) {
        start.check = TlsCheck::Resources;
        start.reason = "no memory for the TLS session";
        return start;
    }
    channel->socket = socket;
    channel->deadline = deadline;
    {
        CancelHeld held;  // the CA file is read inside GnuTLS
        start = LoadTrust(channel.get(), caFilePath);
        if (start.check == TlsCheck::Passed) start = NewSession(channel.get(), hostName);
    }
    if (start.check == TlsCheck::Passed) start = Handshake(channel.get(), hostName);
    if (start.check == TlsCheck::Passed) {
        start.channel = channel.release();
        return start;
    }
    // A certificate refused after a whole handshake: the service is told
    // why, as far as that can go at once.
    if (start.peer) {
        CancelHeld held;
        channel->deadline = std::chrono::steady_clock::now();
        gnutls_alert_send(channel->session, GNUTLS_AL_FATAL, GNUTLS_A_BAD_CERTIFICATE);
    }
    return start;
}

std::size_t TlsReceiveSome(TlsChannel* channel, char* buffer, std::size_t size, Deadline deadline) {
    if (!channel || size == 0) return 0;
    channel->deadline = deadline;
    const ssize_t received =
        Drive(channel, [channel, buffer, size] { return gnutls_record_recv(channel->session, buffer, size); });
    // A renegotiation the service asks for is not followed, and a record
    // that does not verify ends the stream like any other error.
    return received > 0 ? static_cast<std::size_t>(received) : 0;
}

bool TlsSendAll(TlsChannel* channel, const char* data, std::size_t size, Deadline deadline) {
    if (!channel) return false;
    channel->deadline = deadline;
    while (size > 0) {
        const std::size_t chunk = size < kMaxSendChunk ? size : kMaxSendChunk;
        const ssize_t sent =
            Drive(channel, [channel, data, chunk] { return gnutls_record_send(channel->session, data, chunk); });
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void EndTls(TlsChannel* channel) {
    if (!channel) return;
    CancelHeld held;  // called from the SOAP context's destructor too
    channel->deadline = std::chrono::steady_clock::now();
    gnutls_bye(channel->session, GNUTLS_SHUT_WR);
    Free(channel);
}

}  // namespace tolvar::platform
