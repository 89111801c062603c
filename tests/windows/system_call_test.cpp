// The Win32 OS files' answers when a system call fails, made to fail through
// the platform's system-call table: the settings file's size, a driver's
// load, the drivers' buffer region, the registry list, the library's own
// path, the look-up thread and the service connection. Each case checks what
// the caller is told: the exception's text (the export's -995 and trace
// line) or the reason in the system's words.
#include <winsock2.h>  // before windows.h
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "json/uncommon_character_store.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/system_message_win32.h"
#include "tests/unit/replaced_system_call.h"

namespace tolvar::test {
namespace {

using platform::ResourceShortage;
using platform::SystemMessage;
using Clock = std::chrono::steady_clock;

DWORD g_error = 0;

HANDLE WINAPI FailingCreateFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    SetLastError(g_error);
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI FailingGetFileSize(HANDLE, PLARGE_INTEGER) {
    SetLastError(g_error);
    return FALSE;
}

std::string TempFolder() {
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    return folder;
}

std::string ScratchFile(const std::string& name, const std::string& text) {
    const std::string path = TempFolder() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The size cannot be told: the file is read all the same, as the profile
// reader reads it (only a size that is told can refuse it).
TEST(SystemCalls, ASettingsFileWhoseSizeCannotBeToldIsRead) {
    const std::string path = ScratchFile("tolvar-size-unknown.ini", "[Server]\r\nHSM=1\r\n");
    g_error = ERROR_ACCESS_DENIED;
    for (const char* call : {"CreateFileW", "GetFileSizeEx"}) {
        SCOPED_TRACE(call);
        const std::string failing = call;
        ReplacedSystemCall open("CreateFileW",
                                failing == "CreateFileW" ? TOLVAR_SYSTEM_CALL_OF(CreateFileW, &FailingCreateFile) : nullptr);
        ReplacedSystemCall size(
            "GetFileSizeEx", failing == "GetFileSizeEx" ? TOLVAR_SYSTEM_CALL_OF(GetFileSizeEx, &FailingGetFileSize) : nullptr);
        EXPECT_EQ(platform::ReadIniValues(path, {{"Server", "HSM"}}), std::vector<std::string>{"1"});
    }
    DeleteFileA(path.c_str());
}

HMODULE WINAPI FailingLoadLibrary(LPCWSTR, HANDLE, DWORD) {
    SetLastError(g_error);
    return nullptr;
}

// A loader out of memory is a shortage (the read ends -995); any other
// refusal is a driver that did not load, in the system's words.
TEST(SystemCalls, ALoaderOutOfMemoryIsAShortage) {
    const std::string folder = TempFolder();
    TOLVAR_REPLACE_SYSTEM_CALL(LoadLibraryExW, &FailingLoadLibrary);
    for (DWORD error : {DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{ERROR_OUTOFMEMORY}, DWORD{ERROR_ACCESS_DENIED}}) {
        SCOPED_TRACE(error);
        g_error = error;
        const std::string path = folder + "SSCardDriver_MH_Tolvar.dll";
        std::string thrown;
        platform::LibraryLoad load;
        try {
            load = platform::LoadSharedLibraryFrom(folder, "SSCardDriver_MH_Tolvar.dll");
        } catch (const ResourceShortage& e) {
            thrown = e.what();
        }
        if (error == ERROR_ACCESS_DENIED) {
            EXPECT_EQ(thrown, "");
            EXPECT_EQ(load.handle, nullptr);
            EXPECT_EQ(load.systemError, error);
            EXPECT_EQ(load.reason, "LoadLibraryExW(" + path + "): " + SystemMessage(error));
        } else {
            EXPECT_EQ(thrown, "LoadLibraryExW(" + path + "): " + SystemMessage(error));
        }
    }
}

LPVOID WINAPI FailingVirtualAlloc(LPVOID, SIZE_T, DWORD, DWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
BOOL WINAPI FailingVirtualProtect(LPVOID, SIZE_T, DWORD, PDWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

// Memory the system will not give ends the call -995, naming the call; the
// next call makes the region. (No other test of this program makes it: it is
// made once per process.)
TEST(SystemCalls, MemoryTheSystemWillNotGiveIsAShortage) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    for (const char* call : {"VirtualAlloc", "VirtualProtect"}) {
        SCOPED_TRACE(call);
        const std::string failing = call;
        std::string thrown;
        {
            ReplacedSystemCall alloc(
                "VirtualAlloc", failing == "VirtualAlloc" ? TOLVAR_SYSTEM_CALL_OF(VirtualAlloc, &FailingVirtualAlloc) : nullptr);
            ReplacedSystemCall protect(
                "VirtualProtect",
                failing == "VirtualProtect" ? TOLVAR_SYSTEM_CALL_OF(VirtualProtect, &FailingVirtualProtect) : nullptr);
            try {
                platform::CallRegion(1024);
            } catch (const ResourceShortage& e) {
                thrown = e.what();
            }
        }
        const std::size_t length = failing == "VirtualAlloc" ? 2 * system.dwPageSize : system.dwPageSize;
        EXPECT_EQ(thrown, failing + "(" + std::to_string(length) + "): " + SystemMessage(ERROR_NOT_ENOUGH_MEMORY));
    }
    char* region = platform::CallRegion(1024);
    ASSERT_NE(region, nullptr);
    region[1023] = 'x';
}

LSTATUS WINAPI FailingRegOpenKey(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY) { return ERROR_ACCESS_DENIED; }
// The value's size and type are told as a string's; the read of the value
// fails from the call numbered g_failingQuery on (1: at once, 2: its data).
int g_queries = 0;
int g_failingQuery = 1;
LSTATUS WINAPI FailingRegQueryValue(HKEY, LPCWSTR, LPDWORD, LPDWORD type, LPBYTE, LPDWORD size) {
    if (++g_queries >= g_failingQuery) return ERROR_MORE_DATA;
    if (type) *type = REG_SZ;
    if (size) *size = 4 * sizeof(wchar_t);
    return ERROR_SUCCESS;
}

// A key or value the registry will not give is no list.
TEST(SystemCalls, ARegistryThatWillNotAnswerGivesNoList) {
    {
        TOLVAR_REPLACE_SYSTEM_CALL(RegOpenKeyExW, &FailingRegOpenKey);
        EXPECT_EQ(json::ReadUncommonCharacterListText(), "");
    }
    // The key must be there to be opened: the list's own, made when missing.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Quillory\\Jsoncpp", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    TOLVAR_REPLACE_SYSTEM_CALL(RegQueryValueExW, &FailingRegQueryValue);
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing);
        g_queries = 0;
        g_failingQuery = failing;
        EXPECT_EQ(json::ReadUncommonCharacterListText(), "");
        EXPECT_EQ(g_queries, failing);
    }
}

HANDLE WINAPI FailingCreateMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// A call lock the system will not make (at attach, and again at the call):
// the call ends -995, naming the call; with a lock to be had it is made then.
// (This program has no attach of its own: the lock is first made here.)
TEST(SystemCalls, ACallLockTheSystemWillNotMake) {
    {
        TOLVAR_REPLACE_SYSTEM_CALL(CreateMutexW, &FailingCreateMutex);
        try {
            platform::LockCalls();
            ADD_FAILURE() << "no shortage";
        } catch (const ResourceShortage& e) {
            EXPECT_EQ(std::string(e.what()), "CreateMutexW(): " + SystemMessage(ERROR_NOT_ENOUGH_MEMORY));
        }
    }
    ASSERT_TRUE(platform::LockCalls());
    platform::UnlockCalls();
}

DWORD WINAPI FailingModuleFileName(HMODULE, LPWSTR, DWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

// The library's path that the system will not give: its folder is not
// known, and the words say why.
TEST(SystemCalls, AModulePathTheSystemWillNotGive) {
    TOLVAR_REPLACE_SYSTEM_CALL(GetModuleFileNameW, &FailingModuleFileName);
    EXPECT_EQ(platform::LoadedModuleDirectoryFailure(GetModuleHandleW(nullptr)),
              "the library's own path could not be had whole: GetModuleFileNameW: " +
                  SystemMessage(ERROR_NOT_ENOUGH_MEMORY));
}

HANDLE WINAPI FailingCreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
BOOL WINAPI FailingModuleHandle(DWORD, LPCWSTR, HMODULE*) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
}

// The look-up's thread, or the hold on the library it takes, that the
// system will not give: the name cannot be reached, in the system's words.
TEST(SystemCalls, ALookUpThatCannotStart) {
    {
        TOLVAR_REPLACE_SYSTEM_CALL(CreateThread, &FailingCreateThread);
        const platform::HostAddress address = platform::LookUpHost("slow-0.test", Clock::now() + std::chrono::seconds(2));
        EXPECT_FALSE(address.found);
        EXPECT_EQ(address.reason, SystemMessage(ERROR_NOT_ENOUGH_MEMORY));
    }
    TOLVAR_REPLACE_SYSTEM_CALL(GetModuleHandleExW, &FailingModuleHandle);
    const platform::HostAddress address = platform::LookUpHost("slow-0.test", Clock::now() + std::chrono::seconds(2));
    EXPECT_FALSE(address.found);
    EXPECT_EQ(address.reason, SystemMessage(ERROR_MOD_NOT_FOUND));
}

int g_socketError = 0;
int WSAAPI FailingStartup(WORD, LPWSADATA) { return WSASYSNOTREADY; }
SOCKET WSAAPI FailingSocket(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD) {
    WSASetLastError(g_socketError);
    return INVALID_SOCKET;
}
int WSAAPI FailingConnect(SOCKET, const sockaddr*, int) {
    WSASetLastError(g_socketError);
    return SOCKET_ERROR;
}

struct ConnectCase {
    const char* name;
    const char* call;
    platform::SystemCall replacement;
    int error;
};

// Winsock that will not start, a socket it will not make, a connect refused
// at once: no connection, the system's reason, and Winsock let go again.
TEST(SystemCalls, AConnectionTheSystemWillNotMake) {
    const ConnectCase cases[] = {
        {"no Winsock", "WSAStartup", TOLVAR_SYSTEM_CALL_OF(WSAStartup, &FailingStartup), WSASYSNOTREADY},
        {"no socket", "WSASocketW", TOLVAR_SYSTEM_CALL_OF(WSASocketW, &FailingSocket), WSAEMFILE},
        {"refused at once", "connect", TOLVAR_SYSTEM_CALL_OF(connect, &FailingConnect), WSAENETUNREACH},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_socketError = c.error;
        platform::Connection connection;
        {
            ReplacedSystemCall replaced(c.call, c.replacement);
            connection = platform::ConnectTcp(htonl(INADDR_LOOPBACK), 9, Clock::now() + std::chrono::seconds(2));
        }
        EXPECT_EQ(connection.socket, platform::kNoSocket);
        EXPECT_EQ(connection.reason, SystemMessage(c.error));
    }
}

int WSAAPI FailingRecv(SOCKET, char*, int, int) {
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
}
int WSAAPI FailingSend(SOCKET, const char*, int, int) {
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
}

// A connection the peer reset: the exchange ends at once.
TEST(SystemCalls, AnExchangeThePeerResetEnds) {
    TOLVAR_REPLACE_SYSTEM_CALL(recv, &FailingRecv);
    TOLVAR_REPLACE_SYSTEM_CALL(send, &FailingSend);
    char buffer[8];
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    EXPECT_EQ(platform::ReceiveSome(static_cast<platform::SocketHandle>(1), buffer, sizeof buffer, deadline), 0u);
    EXPECT_FALSE(platform::SendAll(static_cast<platform::SocketHandle>(1), "request", 7, deadline));
}

}  // namespace
}  // namespace tolvar::test
