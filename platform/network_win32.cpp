// The Win32 side of the HSM service's connection: Winsock with select for
// every wait, and a look-up on a thread of its own that the caller stops
// waiting for at the deadline (GetAddrInfoExW's time-out needs Windows 8).
#include "platform/network.h"

// Winsock's headers go before windows.h, which the message helper brings.
#include <winsock2.h>
#include <ws2tcpip.h>
#include "platform/system_calls.h"

#include "platform/system_message_win32.h"

#include <climits>

namespace tolvar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds up to the deadline, rounded up; INFINITE for a deadline
// that never comes.
DWORD MillisecondsLeft(Deadline deadline) {
    if (deadline == Deadline::max()) return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

// Until the socket is ready to write (or failed, for a connect) or to read,
// or the deadline: false at the deadline.
bool WaitFor(SOCKET socket, bool write, Deadline deadline) {
    for (;;) {
        DWORD ms = MillisecondsLeft(deadline);
        if (ms == 0) return false;
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket, &ready);
        FD_SET(socket, &failed);
        timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
        int result = sys::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed,
                            ms == INFINITE ? nullptr : &wait);
        if (result != 0) return true;  // an error shows in the next call
    }
}

// One look-up, shared by the caller and the look-up thread: the last of the
// two to let go frees it. The thread holds its own reference to this
// library, so that the library stays loaded while it runs even when the host
// unloads it.
struct Lookup {
    LONG holders = 2;
    std::string name;
    int error = 0;
    std::uint32_t address = 0;
    HMODULE module = nullptr;
};

void LetGo(Lookup* lookup) {
    if (InterlockedDecrement(&lookup->holders) == 0) delete lookup;
}

DWORD WINAPI LookUp(void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    HMODULE module = lookup->module;
    WSADATA data;
    lookup->error = sys::WSAStartup(MAKEWORD(2, 2), &data);
    if (lookup->error == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        lookup->error = sys::getaddrinfo(lookup->name.c_str(), nullptr, &hints, &result);
        if (lookup->error == 0) {
            lookup->address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(result);
        }
        WSACleanup();
    }
    LetGo(lookup);
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

// A dotted address, read without a look-up.
bool ReadDotted(const std::string& name, std::uint32_t& address) {
    WSADATA data;
    if (sys::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    const bool dotted = sys::getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0;
    if (dotted) {
        address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(result);
    }
    WSACleanup();
    return dotted;
}

}  // namespace

HostAddress LookUpHost(const std::string& name, Deadline deadline) {
    std::uint32_t dotted = 0;
    if (ReadDotted(name, dotted)) return {true, dotted, {}};
    auto* lookup = new Lookup{2, name};
    if (!sys::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&LookUp),
                            &lookup->module)) {
        delete lookup;
        return {false, 0, SystemMessage(GetLastError())};
    }
    HANDLE thread = sys::CreateThread(nullptr, 0, LookUp, lookup, 0, nullptr);
    if (!thread) {
        DWORD error = GetLastError();
        FreeLibrary(lookup->module);
        delete lookup;
        return {false, 0, SystemMessage(error)};
    }
    const bool ended = WaitForSingleObject(thread, MillisecondsLeft(deadline)) == WAIT_OBJECT_0;
    CloseHandle(thread);
    HostAddress address{};
    if (!ended)
        address.reason = kLookupRanOut;
    else if (lookup->error != 0)
        address.reason = SystemMessage(lookup->error);
    else
        address = {true, lookup->address, {}};
    LetGo(lookup);
    return address;
}

Connection ConnectTcp(std::uint32_t address, std::uint16_t port, Deadline deadline) {
    WSADATA data;
    if (int error = sys::WSAStartup(MAKEWORD(2, 2), &data)) return {kNoSocket, SystemMessage(error)};
    SOCKET socket = sys::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        std::string reason = SystemMessage(WSAGetLastError());
        WSACleanup();
        return {kNoSocket, reason};
    }
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    BOOL on = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    int error = 0;
    if (sys::connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            int length = sizeof error;
            if (!WaitFor(socket, true, deadline))
                error = WSAETIMEDOUT;
            else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
                error = WSAGetLastError();
        }
    }
    if (error == 0) return {static_cast<SocketHandle>(socket), {}};
    closesocket(socket);
    WSACleanup();
    return {kNoSocket, SystemMessage(error)};
}

std::size_t ReceiveSome(SocketHandle socket, char* buffer, std::size_t size, Deadline deadline) {
    const SOCKET s = static_cast<SOCKET>(socket);
    const int asked = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
        int received = sys::recv(s, buffer, asked, 0);
        if (received >= 0) return static_cast<std::size_t>(received);
        if (WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(s, false, deadline)) return 0;
    }
}

bool SendAll(SocketHandle socket, const char* data, std::size_t size, Deadline deadline) {
    const SOCKET s = static_cast<SOCKET>(socket);
    while (size > 0) {
        int sent = sys::send(s, data, size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
        if (sent >= 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK || !WaitFor(s, true, deadline)) return false;
    }
    return true;
}

// Each connection made holds one Winsock start-up, let go with it.
void CloseSocket(SocketHandle socket) {
    closesocket(static_cast<SOCKET>(socket));
    WSACleanup();
}

}  // namespace tolvar::platform
