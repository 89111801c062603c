// tolvar-hsm-sim run as its own process for end-to-end reads: started on a
// free loopback port with a script, logging the request texts it receives
// into a file, and gone once it has served the requests it was told to.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvar::test {

class SimulatedHsmService {
public:
    // Long enough for any read to reach the service, short enough that a
    // read that never calls it does not hold the test for long.
    static constexpr int kIdleExitSeconds = 10;

    // Writes the script into dir and starts the service; it exits after
    // `requests` requests, or after `idleExitSeconds` without a connection
    // as a safety net. `arguments` go to the service besides (such as
    // --tls-cert and --tls-key).
    SimulatedHsmService(const std::filesystem::path& dir, const std::string& script, int requests,
                        int idleExitSeconds = kIdleExitSeconds, const std::vector<std::string>& arguments = {});
    // Waits for the service to exit.
    ~SimulatedHsmService();
    SimulatedHsmService(const SimulatedHsmService&) = delete;
    SimulatedHsmService& operator=(const SimulatedHsmService&) = delete;

    // "" when the service did not start.
    const std::string& port() const { return port_; }
    // The request texts received so far, as the service decoded them (GBK).
    std::vector<std::string> Requests() const;

private:
    std::FILE* process_ = nullptr;
    std::filesystem::path log_;
    std::string port_;
};

}  // namespace tolvar::test
