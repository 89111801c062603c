// tolvar-hsm-sim: a stand-in for the HSM service on a loopback port, for
// demonstrations and end-to-end tests. It serves the callBusiness contract
// from the same service header as the library's client, logs every request
// text it receives, and answers from a small script (answer_script.h).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "sim/hsm_service/service_namespaces.h"
#include "sim/hsm_service/simulated_service.h"
#include "sim/hsm_service/tls_serving.h"
#include "soapH.h"

namespace {

constexpr char kUsage[] =
    "usage: tolvar-hsm-sim [--host ADDRESS] [--port PORT] [--script FILE] [--log FILE]\n"
    "                      [--requests N] [--idle-exit SECONDS]\n"
    "                      [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Serves the HSM service's callBusiness_fzyw operation at\n"
    "http://ADDRESS:PORT/WebServiceTz/services/callBusiness (any path is accepted),\n"
    "or https:// with --tls-cert and --tls-key.\n"
    "\n"
    "  --host ADDRESS      the address to listen on (default 127.0.0.1)\n"
    "  --port PORT         the port (default 9006; 0 picks a free one)\n"
    "  --script FILE       the answers, one step a line:\n"
    "                        reply TEXT | empty | nil | fault client|server|CODE TEXT\n"
    "                        | delay SECONDS\n"
    "                        | raw [length] [chunked=N] [trickle=S] [close] BYTES\n"
    "                      (default: one success reply to every request)\n"
    "  --log FILE          append the request lines there (default: standard output)\n"
    "  --requests N        exit after N requests of callBusiness_fzyw\n"
    "  --idle-exit SECONDS exit when no connection comes for that long\n"
    "  --tls-cert FILE     serve HTTPS with this certificate chain (PEM, the\n"
    "                      service's own first)\n"
    "  --tls-key FILE      and this private key (PEM)\n"
    "\n"
    "The first line on standard output is \"listening on ADDRESS:PORT\"; then one\n"
    "line \"request TEXT\" per request, TEXT in GBK with \\xHH for control bytes.\n";

constexpr int kDefaultPort = 9006;
constexpr int kBacklog = 16;
// Requests are served one at a time: each is bounded as a whole, in time and
// size, as the library bounds a reply, so that a silent, trickling or
// flooding client holds the others back no longer than that.
constexpr int kStallSeconds = 10;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr int kPortTries = 64;
constexpr int kFirstPickedPort = 20000;
constexpr int kPickedPortSpan = 30000;

struct Options {
    std::string host = "127.0.0.1";
    int port = kDefaultPort;
    std::string script;
    std::string log;
    std::string tlsCertificate;
    std::string tlsKey;
    long requests = 0;     // 0: no limit
    int idleSeconds = 0;   // 0: wait for ever
    bool help = false;
    bool bad = false;
};

// A whole decimal number from 0 to most, or -1: "abc" or "4x7000" is not 0
// or 4, which would mean another port, no limit or for ever.
long WholeNumber(const char* text, long most) {
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || n < 0 || n > most) return -1;
    return n;
}

Options Parse(int argc, char** argv) {
    Options o;
    constexpr long kMostRequests = 1000000000;
    constexpr long kMostIdleSeconds = 86400;
    long port = o.port;
    long idleSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--host" && hasValue) o.host = argv[++i];
        else if (arg == "--port" && hasValue) port = WholeNumber(argv[++i], 65535);
        else if (arg == "--script" && hasValue) o.script = argv[++i];
        else if (arg == "--log" && hasValue) o.log = argv[++i];
        else if (arg == "--tls-cert" && hasValue) o.tlsCertificate = argv[++i];
        else if (arg == "--tls-key" && hasValue) o.tlsKey = argv[++i];
        else if (arg == "--requests" && hasValue) o.requests = WholeNumber(argv[++i], kMostRequests);
        else if (arg == "--idle-exit" && hasValue) idleSeconds = WholeNumber(argv[++i], kMostIdleSeconds);
        else if (arg == "--help" || arg == "-h") o.help = true;
        else o.bad = true;
    }
    if (port < 0 || o.requests < 0 || idleSeconds < 0) o.bad = true;
    if (o.tlsCertificate.empty() != o.tlsKey.empty()) o.bad = true;  // both or neither
    o.port = static_cast<int>(port);
    o.idleSeconds = static_cast<int>(idleSeconds);
    return o;
}

bool LoadScript(const Options& options, tolvar::sim::AnswerScript& script) {
    if (options.script.empty()) {
        script.answers = {tolvar::sim::DefaultAnswer()};
        return true;
    }
    std::ifstream in(options.script, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tolvar-hsm-sim: cannot read %s\n", options.script.c_str());
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    script = tolvar::sim::ParseAnswerScript(text.str());
    if (!script.error.empty()) {
        std::fprintf(stderr, "tolvar-hsm-sim: %s: %s\n", options.script.c_str(), script.error.c_str());
        return false;
    }
    return true;
}

// The bound port, or -1. Port 0 tries free ports from a random start.
int Bind(soap& context, const Options& options) {
    if (options.port != 0) {
        return soap_valid_socket(soap_bind(&context, options.host.c_str(), options.port, kBacklog))
                   ? options.port
                   : -1;
    }
    std::random_device random;
    int start = kFirstPickedPort + static_cast<int>(random() % kPickedPortSpan);
    for (int i = 0; i < kPortTries; ++i) {
        int port = kFirstPickedPort + (start - kFirstPickedPort + i) % kPickedPortSpan;
        if (soap_valid_socket(soap_bind(&context, options.host.c_str(), port, kBacklog))) return port;
    }
    return -1;
}

void Configure(soap& context, const Options& options, tolvar::sim::SimulatedService& service) {
    soap_set_namespaces(&context, tolvar::sim::ServiceNamespaces());
    context.mode |= SOAP_C_UTFSTRING;
    context.imode |= SOAP_C_UTFSTRING;
    context.omode |= SOAP_C_UTFSTRING;
    context.bind_flags = SO_REUSEADDR;
    context.accept_timeout = options.idleSeconds;
    context.recv_timeout = kStallSeconds;
    context.send_timeout = kStallSeconds;
    context.transfer_timeout = kStallSeconds;
    context.recv_maxlength = kMaxRequestBytes;
#ifdef MSG_NOSIGNAL
    context.socket_flags = MSG_NOSIGNAL;  // a client that hangs up must not end the service
#endif
    context.user = &service;
}

int Serve(soap& context, const Options& options, tolvar::sim::SimulatedService& service) {
    long handled = 0;  // requests of callBusiness_fzyw
    while (options.requests == 0 || handled < options.requests) {
        if (!soap_valid_socket(soap_accept(&context))) {
            if (context.errnum == 0) return 0;  // idle for --idle-exit seconds
            soap_print_fault(&context, stderr);
            return 1;
        }
        // A client whose handshake fails is served no request.
        if (!options.tlsCertificate.empty() && !tolvar::sim::StartTls(context, kStallSeconds)) continue;
        // A scripted fault (SOAP_FAULT) and a client that hung up are no
        // trouble of the service's own.
        int served = soap_serve(&context);
        if (served != SOAP_OK && served != SOAP_FAULT && served != SOAP_EOF) {
            soap_print_fault(&context, stderr);
        }
        soap_destroy(&context);
        soap_end(&context);
        handled = service.requests;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    if (options.help || options.bad) {
        std::fputs(kUsage, options.bad ? stderr : stdout);
        return options.bad ? 2 : 0;
    }
    if (options.host.find(':') != std::string::npos) {
        std::fprintf(stderr, "tolvar-hsm-sim: --host %s: IPv4 only (an IPv4 address or a host name)\n",
                     options.host.c_str());
        return 2;
    }
    // A harness that reads the listening line and closes the pipe, or a
    // client that hangs up, must not end the service: a failed write is
    // an error it handles.
    std::signal(SIGPIPE, SIG_IGN);
    tolvar::sim::SimulatedService service;
    if (!LoadScript(options, service.script)) return 2;
    if (!options.tlsCertificate.empty()) {
        if (std::string refusal = tolvar::sim::LoadTlsIdentity(options.tlsCertificate, options.tlsKey); !refusal.empty()) {
            std::fprintf(stderr, "tolvar-hsm-sim: %s, %s: %s\n", options.tlsCertificate.c_str(),
                         options.tlsKey.c_str(), refusal.c_str());
            return 2;
        }
    }
    std::FILE* log = options.log.empty() ? stdout : std::fopen(options.log.c_str(), "ab");
    service.log = log;
    if (!log) {
        std::fprintf(stderr, "tolvar-hsm-sim: cannot write %s\n", options.log.c_str());
        return 2;
    }

    soap context;
    Configure(context, options, service);
    int port = Bind(context, options);
    if (port < 0) {
        soap_print_fault(&context, stderr);
        soap_destroy(&context);
        soap_end(&context);
        return 1;
    }
    std::printf("listening on %s:%d\n", options.host.c_str(), port);
    std::fflush(stdout);
    int status = Serve(context, options, service);
    soap_destroy(&context);
    soap_end(&context);
    if (log != stdout) std::fclose(log);
    return status;
}
