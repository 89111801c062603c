#include "loopback_server.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace tolvar::test {
namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr int kFirstPort = 20000;
constexpr int kPortSpan = 30000;
constexpr int kPortTries = 64;
constexpr int kPollMicroseconds = -100000;  // gSOAP: negative is microseconds
constexpr int kStallSeconds = 10;

// Binds context to a free port from a random start; -1 when none was found.
int BindSomePort(soap& context) {
    std::random_device random;
    int offset = static_cast<int>(random() % kPortSpan);
    for (int i = 0; i < kPortTries; ++i) {
        int port = kFirstPort + (offset + i) % kPortSpan;
        if (soap_valid_socket(soap_bind(&context, kHost, port, 8))) return port;
    }
    return -1;
}

std::size_t ContentLength(const std::string& headers) {
    std::string lower;
    for (char c : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::size_t at = lower.find("\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 16, nullptr, 10);
}

}  // namespace

std::string Connection::ReadRequest() {
    std::string request;
    char chunk[4096];
    auto readMore = [&] {
        std::size_t n = context_->frecv(context_, chunk, sizeof chunk);
        request.append(chunk, n);
        return n > 0;
    };
    std::size_t end = std::string::npos;
    while ((end = request.find("\r\n\r\n")) == std::string::npos && readMore()) {
    }
    if (end != std::string::npos) {
        std::size_t total = end + 4 + ContentLength(request.substr(0, end));
        while (request.size() < total && readMore()) {
        }
    }
    record_(request);
    return request;
}

bool Connection::Send(const std::string& bytes) {
    return context_->fsend(context_, bytes.data(), bytes.size()) == SOAP_OK;
}

void Connection::WaitForPeerToClose() {
    char chunk[4096];
    while (context_->frecv(context_, chunk, sizeof chunk) > 0) {
    }
}

LoopbackServer::LoopbackServer(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {
    context_.bind_flags = SO_REUSEADDR;
    context_.accept_timeout = kPollMicroseconds;
    context_.recv_timeout = kStallSeconds;
    context_.send_timeout = kStallSeconds;
#ifdef MSG_NOSIGNAL
    context_.socket_flags = MSG_NOSIGNAL;
#endif
    port_ = BindSomePort(context_);
    if (port_ > 0) thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    soap_destroy(&context_);
    soap_end(&context_);
}

std::string LoopbackServer::Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/WebServiceTz/services/callBusiness";
}

std::vector<std::string> LoopbackServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackServer::Record(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

void LoopbackServer::Run() {
    while (!stop_) {
        if (soap_valid_socket(soap_accept(&context_))) {
            std::size_t index = static_cast<std::size_t>(connections_++);
            Connection connection(&context_, [this](const std::string& request) { Record(request); });
            handlers_[index < handlers_.size() ? index : handlers_.size() - 1](connection);
            context_.fclosesocket(&context_, context_.socket);
            context_.socket = SOAP_INVALID_SOCKET;
        }
        // An accept that timed out leaves a fault record in the context.
        soap_destroy(&context_);
        soap_end(&context_);
    }
}

int UnusedPort() {
    soap context;
    context.bind_flags = SO_REUSEADDR;
    int port = BindSomePort(context);
    soap_destroy(&context);
    soap_end(&context);
    return port;  // the context's destructor closes the socket again
}

Handler Answer(std::string response) {
    return [response](Connection& connection) {
        connection.ReadRequest();
        connection.Send(response);
    };
}

Handler CloseAtOnce() {
    return [](Connection&) {};
}

Handler NeverAnswer() {
    return [](Connection& connection) {
        connection.ReadRequest();
        connection.WaitForPeerToClose();
    };
}

Handler Trickle(std::string head, std::string piece, double pauseSeconds) {
    return [head, piece, pauseSeconds](Connection& connection) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        connection.ReadRequest();
        bool open = connection.Send(head);
        while (open && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::duration<double>(pauseSeconds));
            open = connection.Send(piece);
        }
    };
}

Handler Endless(std::string head, std::string piece) {
    return [head, piece](Connection& connection) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        connection.ReadRequest();
        bool open = connection.Send(head);
        while (open && std::chrono::steady_clock::now() < limit) open = connection.Send(piece);
    };
}

std::string HttpResponse(const std::string& statusLine, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Envelope(const std::string& body) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
               " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
               " xmlns:ns2=\"" TOLVAR_HSM_SQL_NAMESPACE "\" xmlns:ns1=\"" TOLVAR_HSM_SERVICE_NAMESPACE
               "\"><SOAP-ENV:Body>") +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string EnvelopeAs(const std::string& prefix, const std::string& uri, const std::string& body) {
    return "<" + prefix + ":Envelope xmlns:" + prefix + "=\"" + uri + "\" xmlns:ns1=\"" TOLVAR_HSM_SERVICE_NAMESPACE
           "\"><" + prefix + ":Body>" + body + "</" + prefix + ":Body></" + prefix + ":Envelope>";
}

std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out.push_back(c);
    }
    return out;
}

std::string ReplyWith(const std::string& utf8Text) {
    return HttpResponse("200 OK", Envelope("<ns1:callBusiness_fzywResponse><ns1:out>" +
                                           XmlEscape(utf8Text) +
                                           "</ns1:out></ns1:callBusiness_fzywResponse>"));
}

std::string SoapFault(const std::string& faultCode, const std::string& faultString) {
    return HttpResponse("500 Internal Server Error",
                        Envelope("<SOAP-ENV:Fault><faultcode>" + faultCode + "</faultcode><faultstring>" +
                                 faultString + "</faultstring></SOAP-ENV:Fault>"));
}

}  // namespace tolvar::test
