#include "simulated_hsm_service.h"

#include "sim/byte_escapes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvar::test {
namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }


}  // namespace

SimulatedHsmService::SimulatedHsmService(const std::filesystem::path& dir, const std::string& script,
                                         int requests, int idleExitSeconds,
                                         const std::vector<std::string>& arguments)
    : log_(dir / "hsm-requests.log") {
    std::filesystem::path scriptFile = dir / "hsm-script.txt";
    std::ofstream(scriptFile, std::ios::binary) << script;
    std::string command = Quoted(TOLVAR_HSM_SIM_PATH) + " --port 0 --script " + Quoted(scriptFile.string()) +
                          " --log " + Quoted(log_.string()) + " --requests " + std::to_string(requests) +
                          " --idle-exit " + std::to_string(idleExitSeconds);
    for (const std::string& argument : arguments) command += " " + Quoted(argument);
    process_ = popen(command.c_str(), "r");
    char line[128] = {};
    if (!process_ || !std::fgets(line, sizeof line, process_)) {
        ADD_FAILURE() << "tolvar-hsm-sim did not start: " << command;
        return;
    }
    std::string listening = line;
    std::size_t colon = listening.rfind(':');
    if (listening.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
        ADD_FAILURE() << "unexpected first line of tolvar-hsm-sim: " << listening;
        return;
    }
    port_ = listening.substr(colon + 1);
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) port_.pop_back();
}

SimulatedHsmService::~SimulatedHsmService() {
    if (process_) pclose(process_);
}

std::vector<std::string> SimulatedHsmService::Requests() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> requests;
    const std::string prefix = "request ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) requests.push_back(sim::UnescapeBytes(line.substr(prefix.size())));
    }
    return requests;
}

}  // namespace tolvar::test
