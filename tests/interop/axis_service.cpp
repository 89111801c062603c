#include "axis_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

// Jetty and Axis start in about a second on an idle machine; a loaded one
// (every test of the suite at once) may take many times that.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStartPoll = std::chrono::milliseconds(50);
constexpr char kListeningPrefix[] = "listening on 127.0.0.1:";
// The service's files in its folder.
constexpr char kAnswerFile[] = "answer";
constexpr char kRequestLog[] = "requests.log";
constexpr char kPortFile[] = "port";
constexpr char kServiceLog[] = "service.log";

fs::path NewFolder() {
    std::random_device random;
    fs::path dir = fs::temp_directory_path() / ("tolvar-axis-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir);
    return dir;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

AxisHsmService::AxisHsmService() : dir_(NewFolder()) {
    ReplyNil();
    const fs::path portFile = dir_ / kPortFile;
    // A service that exits leaves its status in the port file, so that a
    // failed start is seen at once.
    std::string command = Quoted(TOLVAR_JAVA_PATH) + " -Dinterop.answer=" + Quoted(dir_ / kAnswerFile) +
                          " -Dinterop.requests=" + Quoted(dir_ / kRequestLog) + " -cp " +
                          Quoted(TOLVAR_INTEROP_CLASSPATH) + " interop.AxisJettyLauncher " +
                          Quoted(TOLVAR_INTEROP_WEBAPP) + " " + Quoted(portFile) + " >" +
                          Quoted(dir_ / kServiceLog) + " 2>&1; echo exited $? >>" + Quoted(portFile);
    // "e": the pipe's end stays ours alone, never inherited by another child.
    process_ = popen(command.c_str(), "we");
    if (!process_) {
        ADD_FAILURE() << "cannot start: " << command;
        return;
    }
    for (auto deadline = std::chrono::steady_clock::now() + kStartLimit;
         !fs::exists(portFile) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(kStartPoll);
    }
    std::string line = ReadFile(portFile);
    if (line.rfind(kListeningPrefix, 0) != 0 || line.back() != '\n') {
        ADD_FAILURE() << "the Axis service did not start (limit " << kStartLimit.count() << " s): " << line
                      << "\n" << Log();
        return;
    }
    port_ = line.substr(sizeof kListeningPrefix - 1, line.size() - sizeof kListeningPrefix);
}

AxisHsmService::~AxisHsmService() {
    // Closing its input ends the service; pclose waits for it to be gone.
    if (process_) pclose(process_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void AxisHsmService::ReplyWith(const std::string& utf8Text) { Choose("reply " + utf8Text); }
void AxisHsmService::ReplyNil() { Choose("nil"); }
void AxisHsmService::ThrowSqlException(const std::string& utf8Message) { Choose("sqlexception " + utf8Message); }

void AxisHsmService::Choose(const std::string& answer) { WriteFile(dir_ / kAnswerFile, answer); }

std::vector<std::string> AxisHsmService::TakeRequests() {
    std::istringstream log(ReadFile(dir_ / kRequestLog));
    fs::remove(dir_ / kRequestLog);
    std::vector<std::string> requests;
    const std::string prefix = "request ";
    for (std::string line; std::getline(log, line);) {
        if (line.rfind(prefix, 0) == 0) requests.push_back(line.substr(prefix.size()));
    }
    return requests;
}

std::string AxisHsmService::Log() const { return ReadFile(dir_ / kServiceLog); }

}  // namespace tolvar::test
