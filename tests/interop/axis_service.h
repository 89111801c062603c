// The HSM service on Apache Axis 1.4 in Jetty 9, run as a Java process of its
// own on a free port of 127.0.0.1. Its answer to every request is the one
// last chosen; it logs each request text it receives. The process holds the
// read end of a pipe as its standard input and ends when that closes: at
// destruction, or when the test process ends in any other way.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvar::test {

class AxisHsmService {
public:
    AxisHsmService();
    ~AxisHsmService();
    AxisHsmService(const AxisHsmService&) = delete;
    AxisHsmService& operator=(const AxisHsmService&) = delete;

    // "" when the service did not start (a test failure says why).
    const std::string& port() const { return port_; }

    // What the service does from now on: answers out with the UTF-8 text,
    // answers out nil, or throws an SQLException with the UTF-8 message.
    void ReplyWith(const std::string& utf8Text);
    void ReplyNil();
    void ThrowSqlException(const std::string& utf8Message);

    // The request texts received since the last call (UTF-8).
    std::vector<std::string> TakeRequests();

private:
    void Choose(const std::string& answer);
    std::string Log() const;

    std::filesystem::path dir_;
    std::FILE* process_ = nullptr;
    std::string port_;
};

}  // namespace tolvar::test
