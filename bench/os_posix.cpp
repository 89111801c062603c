// The POSIX side of the benchmarks' OS needs: dlopen for the floor, BSD
// sockets on 127.0.0.1 for the HTTP floor and the misbehaving servers,
// /proc for the resident size.
#include "bench/os.h"

#include "abi/reader_driver_abi.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvar::bench {
namespace {

constexpr int kLoadFailed = -100001;
constexpr int kNoSymbol = -100002;
constexpr int kSafetyTimeoutSeconds = 30;  // no floor exchange may hang the run


sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to a free loopback port.
int BoundSocket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    return fd;
}

int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void SetReceiveTimeout(int fd, int seconds) {
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::size_t ContentLength(const std::string& headers) {
    std::string lower(headers);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("\ncontent-length:");
    return at == std::string::npos ? std::string::npos
                                   : std::strtoul(lower.c_str() + at + 16, nullptr, 10);
}

// Reads one HTTP message: headers, then its Content-Length bytes of body, or
// everything up to the end of the stream when there is no length.
std::string ReadHttpMessage(int fd) {
    std::string message;
    char chunk[4096];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || message.size() < wanted) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        message.append(chunk, static_cast<std::size_t>(n));
        std::size_t end = message.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            std::size_t length = ContentLength(message.substr(0, end + 2));
            if (length != std::string::npos) wanted = end + 4 + length;
        }
    }
    return message;
}

bool SendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int BareDriverRead(const char* driverPath) {
    void* library = dlopen(driverPath, RTLD_NOW | RTLD_LOCAL);
    if (!library) return kLoadFailed;
    auto read = reinterpret_cast<TolvarReadEntryPoint>(dlsym(library, TOLVAR_DRIVER_READ_CARD_BAS));
    std::array<char, TOLVAR_DRIVER_BUFFER_SIZE> buffer{};
    int result = read ? read(TOLVAR_DRIVER_CARD_TYPE, buffer.data()) : kNoSymbol;
    dlclose(library);
    return result;
}

namespace {

// Open, read until a short read, close: the fewest calls that read a small
// file whole.
void ReadWholeFile(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[4096];
    while (read(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text)) {
    }
    close(fd);
}

}  // namespace

int FullDirectReadFloor(const DirectReadJob& job, char* out) {
    ReadWholeFile(job.configPath);
    ssize_t written = write(STDOUT_FILENO, job.console.data(), job.console.size());
    static_cast<void>(written);  // a console that takes nothing costs the same
    int result = BareDriverRead(job.driverPath);
    ReadWholeFile(job.listPath);
    std::memcpy(out, job.document.data(), job.document.size());
    return result;
}

bool LoadAndUnload(const char* path) {
    void* library = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (library) dlclose(library);
    return library != nullptr;
}

bool LibraryIsLoaded(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (library) dlclose(library);
    return library != nullptr;
}

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void SetEnvironment(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

std::size_t PlainHttpExchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    SetReceiveTimeout(fd, kSafetyTimeoutSeconds);
    sockaddr_in address = Loopback(port);
    std::size_t size = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SendAll(fd, request))
        size = ReadHttpMessage(fd).size();
    close(fd);
    return size;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int pipeEnds[2];
    if (argv.empty() || pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    output_ = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
}

std::string ChildProcess::FirstLine() {
    std::string line;
    char c;
    while (output_ >= 0 && read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A reply's start: headers without a length, then the response up to the
// inside of out, where a misbehaving service goes on.
const char kOpenOut[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\""
    TOLVAR_HSM_SERVICE_NAMESPACE "\"><SOAP-ENV:Body><ns1:callBusiness_fzywResponse><ns1:out>";

struct LoopbackServer::State {
    Kind kind;
    double pauseSeconds = 1.0;
    std::atomic<bool> stopping{false};
    int listener = -1;
    int port = 0;
    std::vector<int> held;  // fillers of the backlog, or accepted connections
    std::thread acceptor;
    mutable std::mutex lock;
    std::string captured;

    // Until the client hangs up (the send fails) or the server goes.
    void KeepSending(int fd) {
        const std::string piece = kind == Kind::Endless ? std::string(64 * 1024, 'A') : std::string("A");
        bool open = SendAll(fd, kOpenOut);
        while (open && !stopping) {
            if (kind == Kind::Trickling) usleep(static_cast<useconds_t>(pauseSeconds * 1e6));
            open = SendAll(fd, piece);
        }
    }

    void Serve() {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;  // the listener was shut down
            if (kind == Kind::Silent) {
                std::lock_guard<std::mutex> hold(lock);
                held.push_back(fd);
                continue;
            }
            SetReceiveTimeout(fd, kSafetyTimeoutSeconds);
            std::string request = ReadHttpMessage(fd);
            if (kind == Kind::Trickling || kind == Kind::Endless) KeepSending(fd);
            close(fd);
            std::lock_guard<std::mutex> hold(lock);
            if (captured.empty()) captured = request;
        }
    }
};

LoopbackServer::LoopbackServer(Kind kind, double pauseSeconds) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.kind = kind;
    s.pauseSeconds = pauseSeconds;
    s.listener = BoundSocket();
    s.port = PortOf(s.listener);
    if (kind == Kind::Refusing) return;  // bound but not listening: the kernel answers RST
    if (kind == Kind::NeverAccepting) {
        // A backlog of 0 holds one finished handshake; with it taken, the
        // kernel drops every further SYN and the client's connect stalls.
        listen(s.listener, 0);
        for (int i = 0; i < 2; ++i) {
            int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address = Loopback(s.port);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            s.held.push_back(filler);
        }
        usleep(50 * 1000);  // let the first handshake finish
        return;
    }
    listen(s.listener, 16);
    s.acceptor = std::thread([&s] { s.Serve(); });
}

LoopbackServer::~LoopbackServer() {
    State& s = *state_;
    s.stopping = true;
    shutdown(s.listener, SHUT_RDWR);  // wakes a blocked accept
    if (s.acceptor.joinable()) s.acceptor.join();
    close(s.listener);
    for (int fd : s.held) close(fd);
}

int LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::captured() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->captured;
}

}  // namespace tolvar::bench
