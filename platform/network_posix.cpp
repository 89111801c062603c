// The POSIX side of the HSM service's connection: getaddrinfo on a thread of
// the library's own for a bounded look-up, and poll for every wait, resumed
// after a signal with the time that is left.
#include "platform/network.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/cancel_held_posix.h"
#include "platform/socket_wait_posix.h"
#include "platform/system_calls.h"

namespace tolvar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds up to the deadline, rounded up so that a wait never
// ends just short of it and spins; -1 (no limit) for a deadline that never
// comes.
int MillisecondsLeft(Deadline deadline) {
    if (deadline == Deadline::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

}  // namespace

bool WaitForSocket(int socket, short events, Deadline deadline) {
    pollfd entry{socket, events, 0};
    for (;;) {
        int ms = MillisecondsLeft(deadline);
        if (ms == 0) return false;
        int ready = sys::poll(&entry, 1, ms);
        if (ready > 0) return true;  // an error or hang-up shows in the next call
        if (ready < 0 && errno != EINTR) return true;
    }
}

namespace {

HostAddress AddressOf(const addrinfo* result) {
    for (; result; result = result->ai_next)
        if (result->ai_family == AF_INET)
            return {true, reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr, {}};
    return {false, 0, gai_strerror(EAI_NONAME)};
}

// Every look-up runs on a thread of the library's own, whatever process
// loaded it. glibc's asynchronous look-up counts its threads, running and
// idle (an idle one waits a second for more work after each answer), in the
// process's memory: a child forked meanwhile (by a host that loads the
// library only afterwards, too) inherits the count without the threads and
// never gets a look-up started.
// A look-up on a thread of the library's own, shared by the caller and the
// thread: the last of the two to let go frees it.
struct OwnLookup {
    std::mutex mutex;
    std::condition_variable ended;
    std::string name;
    bool done = false;
    int status = 0;
    addrinfo* result = nullptr;
    int holders = 2;
};

void Release(OwnLookup* lookup) {
    if (lookup->result) freeaddrinfo(lookup->result);
    delete lookup;
}

void* RunOwnLookup(void* context) {
    auto* lookup = static_cast<OwnLookup*>(context);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int status = sys::getaddrinfo(lookup->name.c_str(), nullptr, &hints, &result);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->status = status;
        lookup->result = result;
        lookup->done = true;
        last = --lookup->holders == 0;
        lookup->ended.notify_one();
    }
    if (last) Release(lookup);
    return nullptr;
}

// A thread given up on returns into the library's code when its look-up
// ends, which may be after the host unloaded the library: the library then
// stays loaded for good.
void KeepLoaded() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RunOwnLookup), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

HostAddress LookUpOnOwnThread(const std::string& name, Deadline deadline) {
    auto owned = std::make_unique<OwnLookup>();
    owned->name = name;
    // The thread takes none of the host's signals, as glibc's own do not.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread{};
    const int created = sys::pthread_create(&thread, nullptr, RunOwnLookup, owned.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // No memory for the thread's stack, or the process's limit of threads
    // reached: the system is short of resources, the service is not at fault.
    if (created == EAGAIN) throw ResourceShortage("pthread_create", name, std::strerror(created));
    if (created != 0) return {false, 0, std::strerror(created)};
    OwnLookup* lookup = owned.release();  // the thread's and this caller's now
    // A cancellation inside the wait would leave the look-up's share held,
    // and one in the join (the thread may still be ending after its answer)
    // the thread neither joined nor detached, its stack kept for good: the
    // host's cancel takes effect at the next wait, within the bound.
    bool done = false;
    {
        CancelHeld held;
        {
            std::unique_lock<std::mutex> lock(lookup->mutex);
            auto ended = [lookup] { return lookup->done; };
            if (deadline == Deadline::max()) {
                lookup->ended.wait(lock, ended);
                done = true;
            } else {
                done = lookup->ended.wait_until(lock, deadline, ended);
            }
            if (!done) --lookup->holders;
        }
        if (done)
            pthread_join(thread, nullptr);
        else
            pthread_detach(thread);
    }
    if (!done) {
        KeepLoaded();
        return {false, 0, kLookupRanOut};
    }
    HostAddress address =
        lookup->status == 0 ? AddressOf(lookup->result) : HostAddress{false, 0, gai_strerror(lookup->status)};
    Release(lookup);
    return address;
}

}  // namespace

HostAddress LookUpHost(const std::string& name, Deadline deadline) {
    in_addr dotted{};
    if (inet_pton(AF_INET, name.c_str(), &dotted) == 1) return {true, dotted.s_addr, {}};
    return LookUpOnOwnThread(name, deadline);
}

namespace {


}  // namespace

Connection ConnectTcp(std::uint32_t address, std::uint16_t port, Deadline deadline) {
    // Owned from the start: a host may cancel the thread in the connect wait.
    OwnedDescriptor socket(sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return {kNoSocket, std::strerror(errno)};
    int on = 1;
    setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // the request goes out whole, at once
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    int error = 0;
    // A non-blocking connect that a signal interrupts goes on by itself.
    if (sys::connect(socket.fd(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            socklen_t length = sizeof error;
            if (!WaitForSocket(socket.fd(), POLLOUT, deadline))
                error = ETIMEDOUT;
            else if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
    }
    if (error == 0) return {socket.HandOver(), {}};
    return {kNoSocket, std::strerror(error)};
}

std::size_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, Deadline deadline) {
    const int fd = static_cast<int>(socket);
    for (;;) {
        ssize_t received = sys::recv(fd, buffer, size, 0);
        if (received >= 0) return static_cast<std::size_t>(received);
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitForSocket(fd, POLLIN, deadline)) return 0;
    }
}

bool SendAll(SocketHandle socket, const char* data, std::size_t size, Deadline deadline) {
    const int fd = static_cast<int>(socket);
    while (size > 0) {
        ssize_t sent = sys::send(fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitForSocket(fd, POLLOUT, deadline)) return false;
    }
    return true;
}

// Called from the SOAP context's destructor too: not a cancellation point.
void CloseSocket(SocketHandle socket) { CloseHoldingCancel(static_cast<int>(socket)); }

}  // namespace tolvar::platform
