// TLS peers for the tests, on loopback: certificates from throw-away CAs
// made with the openssl command line, stunnel in front of a plain peer, and
// a Node TLS peer of the tests' own (tls_peer.js).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace tolvar::test {

// A certificate and its key (PEM).
struct Identity {
    std::filesystem::path certificate, key;
};

// Two CAs and the service certificates they issue, made once for the whole
// program in a folder of their own, removed at its end.
class Certificates {
public:
    static const Certificates& Get();

    std::filesystem::path ca, otherCa;  // the CAs' certificates
    Identity service;                   // IP 127.0.0.1 and DNS localhost, from the CA
    Identity fromOtherCa;               // the same names, from the other CA
    Identity otherHost;                 // DNS service.invalid only, from the CA
    Identity expired;                   // the right names, expired in 2020
    Identity clientOnly;                // the right names, from the CA, for TLS clients only
    bool made = false;                  // false when openssl failed

private:
    Certificates();
    ~Certificates();
    bool MakeCa(const std::string& name);
    bool Issue(const std::string& ca, const std::string& name, const std::string& names, const std::string& dates,
               Identity& identity, const std::string& extensions = {});
    std::filesystem::path dir_;
};

// stunnel in front of a plain peer on 127.0.0.1, serving `identity`; gone
// with the object. `options` are more lines of its service section.
class Stunnel {
public:
    Stunnel(const std::filesystem::path& dir, const Identity& identity, int plainPort,
            const std::string& options = {});
    ~Stunnel();
    Stunnel(const Stunnel&) = delete;
    Stunnel& operator=(const Stunnel&) = delete;
    bool started() const { return started_; }
    int port() const { return port_; }

private:
    std::filesystem::path dir_;
    int port_ = 0;
    bool started_ = false;
};

// tls_peer.js on a free loopback port: "reply" answers each request over
// HTTPS with the file's bytes; "cut" reads the request and ends the
// connection in the middle of a TLS record. It exits once `connections`
// have ended (or after a safety bound); the destructor waits for that.
class NodeTlsPeer {
public:
    NodeTlsPeer(const Identity& identity, const std::string& mode, int connections,
                const std::filesystem::path& replyFile = {});
    ~NodeTlsPeer();
    NodeTlsPeer(const NodeTlsPeer&) = delete;
    NodeTlsPeer& operator=(const NodeTlsPeer&) = delete;
    const std::string& port() const { return port_; }  // "" when it did not start

private:
    std::FILE* process_ = nullptr;
    std::string port_;
};

}  // namespace tolvar::test
