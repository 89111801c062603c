// What the benchmarks need of the operating system beyond the library's own
// seam: the floors (a bare driver load and a plain HTTP POST), loopback
// servers that misbehave on purpose, and the process's resident size. One
// implementation file per OS, as for the library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::bench {

// The floor of a direct read: load the driver by path, resolve iReadCardBas,
// call it into a zero-filled 1,024-byte buffer, free the library. Returns the
// driver's result, or a negative number below -100000 when the load failed.
int BareDriverRead(const char* driverPath);

// What the least direct read does, with plain system calls.
struct DirectReadJob {
    const char* configPath;    // hsmconfig.ini
    const char* listPath;      // the uncommon-character list
    const char* driverPath;
    std::string_view console;  // as many bytes as the library's six lines
    std::string_view document; // as many bytes as its document, with the NUL
};
// The full floor of a direct read: reads the configuration file whole, writes
// the console lines with one write to standard output, does BareDriverRead's
// work, reads the list file whole, copies the document into out. Returns
// BareDriverRead's result.
int FullDirectReadFloor(const DirectReadJob& job, char* out);

// Loads the library at path with dlopen(RTLD_LAZY | RTLD_LOCAL), as hosts
// do, and unloads it. False when it did not load.
bool LoadAndUnload(const char* path);

// True while a library of that path is loaded in the process.
bool LibraryIsLoaded(const char* path);

// Resident set size of this process, in bytes.
std::size_t ResidentBytes();

// The peak resident size since the last reset, in bytes (0 where the system
// does not keep one), and its reset to the present size.
std::size_t PeakResidentBytes();
void ResetPeakResident();

void SetEnvironment(const std::string& name, const std::string& value);

// One plain HTTP exchange over a fresh TCP connection to 127.0.0.1:port: sends
// request as it is and reads the whole reply (headers, then Content-Length
// bytes of body, or up to the end of the stream). Returns the reply's size,
// or 0 when the exchange failed.
std::size_t PlainHttpExchange(int port, const std::string& request);

// A program of our own run beside the benchmarks (the simulated HSM service):
// started with its standard output on a pipe, ended by its process id.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // The first line the program wrote, without its line end ("" on EOF).
    std::string FirstLine();

private:
    int pid_ = -1;
    int output_ = -1;
};

// A loopback server that behaves badly on purpose. The port is fixed for the
// object's life; the destructor closes everything.
class LoopbackServer {
public:
    enum class Kind {
        Refusing,       // port bound, nobody listening: connections are refused
        NeverAccepting, // listening with a full backlog: connection attempts stall
        Silent,         // accepts and reads nothing, answers nothing
        Capturing,      // accepts, keeps the first request's bytes, then closes
        Trickling,      // reads the request, sends headers and the start of out,
                        // then one byte every pauseSeconds
        Endless,        // the same, then out's text without end at full speed
    };
    explicit LoopbackServer(Kind kind, double pauseSeconds = 1.0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    // Capturing only: the first complete request seen (empty until then).
    std::string captured() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvar::bench
