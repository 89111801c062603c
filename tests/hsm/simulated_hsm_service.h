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
    // Writes the script into dir and starts the service; it exits after
    // `requests` requests, or after some idle seconds as a safety net.
    SimulatedHsmService(const std::filesystem::path& dir, const std::string& script, int requests);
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
