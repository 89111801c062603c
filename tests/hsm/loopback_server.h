// A scripted peer on 127.0.0.1 for tests of the service call: each accepted
// connection is handed to the next handler (the last one repeats), on a
// thread of the server's own. Built on the gSOAP run time's sockets, so the
// tests need no OS header.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stdsoap2.h"

namespace tolvar::test {

// One accepted connection.
class Connection {
public:
    Connection(soap* context, std::function<void(const std::string&)> record)
        : context_(context), record_(std::move(record)) {}
    // The request's headers and, by its Content-Length, its body; what came
    // before the peer stopped sending when it is cut short. The server
    // records it.
    std::string ReadRequest();
    // False once the peer is gone.
    bool Send(const std::string& bytes);
    // Reads until the peer closes (or the server's 10-second stall bound).
    void WaitForPeerToClose();

private:
    soap* context_;
    std::function<void(const std::string&)> record_;
};

using Handler = std::function<void(Connection&)>;

class LoopbackServer {
public:
    explicit LoopbackServer(std::vector<Handler> handlers);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:PORT/WebServiceTz/services/callBusiness"
    std::string Endpoint() const;
    int Connections() const { return connections_; }
    // The requests that handlers read, in order.
    std::vector<std::string> Requests() const;

private:
    void Run();
    void Record(const std::string& request);

    soap context_;
    int port_ = -1;
    std::vector<Handler> handlers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int UnusedPort();

// Handlers.
// Reads the request and sends the bytes.
Handler Answer(std::string response);
// Closes the connection as soon as it is accepted, with the request unread.
Handler CloseAtOnce();
// Reads the request and never answers.
Handler NeverAnswer();
// Reads the request, sends head, then piece after piece with a pause between
// them until the peer hangs up (or a safety limit of a minute).
Handler Trickle(std::string head, std::string piece, double pauseSeconds);
// The same at full speed.
Handler Endless(std::string head, std::string piece);

// Building responses.
std::string HttpResponse(const std::string& statusLine, const std::string& body);
// A SOAP 1.1 envelope around the body's content, declaring ns1 and ns2 with
// the configured namespaces.
std::string Envelope(const std::string& body);
// An envelope of the given prefix bound to the namespace, around the body's
// content; ns1 is declared as for Envelope.
std::string EnvelopeAs(const std::string& prefix, const std::string& uri, const std::string& body);
// The callBusiness_fzyw response with out holding the UTF-8 text.
std::string ReplyWith(const std::string& utf8Text);
std::string XmlEscape(const std::string& text);
std::string SoapFault(const std::string& faultCode, const std::string& faultString);

}  // namespace tolvar::test
