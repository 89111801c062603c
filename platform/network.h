// The HSM service's connection (network_posix.cpp, network_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/resource_shortage.h"

namespace tolvar::platform {

// The HSM service's TCP connection, IPv4 as the SOAP run time is built
// (network_posix.cpp, network_win32.cpp). Every wait ends at its deadline,
// and one that a signal interrupts goes on with the time left: the host's
// signals neither fail an exchange nor stretch its bounds.
using Deadline = std::chrono::steady_clock::time_point;
using SocketHandle = std::intptr_t;  // a file descriptor, or a Winsock SOCKET
inline constexpr SocketHandle kNoSocket = -1;

// The address of a host name or a dotted address, looked up by `deadline`.
// A look-up still running then is left to end on its own, in code of the
// system's (a thread that holds its own reference to the library on
// Windows; on POSIX a thread of the library's own, which then keeps the
// library loaded for good): the library may be unloaded meanwhile.
struct HostAddress {
    bool found = false;
    std::uint32_t address = 0;  // network byte order
    std::string reason;         // why there is none, in the system's words where it has some
};
HostAddress LookUpHost(const std::string& name, Deadline deadline);
// HostAddress::reason for a look-up still running at its deadline.
inline constexpr char kLookupRanOut[] = "the name look-up did not end within the connect time-out";

// A connection made by `deadline`, its socket not blocking and close-on-exec
// (on Windows not inheritable), so that a program the host starts meanwhile
// cannot keep it open.
struct Connection {
    SocketHandle socket = kNoSocket;
    std::string reason;  // the system's words when there is none
};
Connection ConnectTcp(std::uint32_t address, std::uint16_t port, Deadline deadline);
// Up to `size` bytes, as soon as some have come: their count; 0 at the end of
// the stream, at the deadline and on an error.
std::size_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, Deadline deadline);
// All `size` bytes by `deadline`; false when the peer is gone, at the
// deadline and on an error. Never raises SIGPIPE.
bool SendAll(SocketHandle socket, const char* data, std::size_t size, Deadline deadline);
void CloseSocket(SocketHandle socket);

}  // namespace tolvar::platform
