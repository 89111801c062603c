// The Win32 platform file against the system it wraps: the profile reader
// (and the portable reader, which must answer as it does), the registry list,
// the system ANSI code page, and the HSM service's connection.
#include <winsock2.h>  // before windows.h
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "json/uncommon_character_store.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "text/ini_file.h"

namespace {

using tolvar::json::ReadUncommonCharacterListText;
using tolvar::platform::kIniValueMaxLength;
using tolvar::platform::ReadIniValues;
using tolvar::text::FindIniValue;

constexpr UINT kGbkCodePage = 936;

std::string TempPath(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    return std::string(temp) + "tolvar-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

TEST(SystemCodePage, IsGbk) {
    // Everything below assumes the workstations' code page; the runner sets it.
    ASSERT_EQ(GetACP(), kGbkCodePage);
}

// Long values for both readers: each case is a file, a section and a key, and
// the value the profile reader gives for it. The table of files that both
// builds read is tests/unit/ini_files.txt (the unit tests run here too).
TEST(IniReader, PortableReaderAnswersAsTheProfileReader) {
    const std::string longAscii(300, 'x');
    // The 253rd byte is the first of a GBK character, or the second.
    const std::string gbkCutInside = std::string(252, 'x') + "\xD5\xC5\xC8\xFD";
    const std::string gbkCutAfter = std::string(251, 'x') + "\xD5\xC5\xC8\xFD";
    struct Case {
        const char* name;
        std::string file;
        const char* section;
        const char* key;
        std::string value;
    };
    const Case cases[] = {
        {"300 characters", "[Server]\r\nHostName=" + longAscii + "\r\n", "Server", "HostName",
         longAscii.substr(0, kIniValueMaxLength)},
        {"cut inside a GBK character", "[Server]\r\nHostName=" + gbkCutInside + "\r\n", "Server",
         "HostName", gbkCutInside.substr(0, 252)},
        {"cut after a GBK character", "[Server]\r\nHostName=" + gbkCutAfter + "\r\n", "Server",
         "HostName", gbkCutAfter.substr(0, 253)},
    };
    int fileNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own per case: the profile reader caches what it read.
        const std::string path = TempPath("case" + std::to_string(++fileNumber) + ".ini");
        std::ofstream(path, std::ios::binary) << c.file;
        const std::string system = ReadIniValues(path, {{c.section, c.key}}).value().at(0);
        EXPECT_EQ(system, c.value) << "profile reader";
        EXPECT_EQ(FindIniValue(c.file, c.section, c.key, kIniValueMaxLength), system)
            << "portable reader";
        DeleteFileA(path.c_str());
    }
}

TEST(IniReader, MissingFileAndDirectoryGiveEmptyValues) {
    const std::string directory = TempPath("hsmconfig.ini");
    ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
    EXPECT_EQ(ReadIniValues(directory, {{"Server", "HSM"}}), std::vector<std::string>{""});
    RemoveDirectoryA(directory.c_str());
    EXPECT_EQ(ReadIniValues(directory, {{"Server", "HSM"}}), std::nullopt);
}

// The list's value in the current user's registry, written as a test needs it
// and removed again.
class UncommonCharacterValue : public testing::Test {
protected:
    static constexpr wchar_t kKey[] = L"Software\\Quillory\\Jsoncpp";
    static constexpr wchar_t kValue[] = L"uncommon_character";

    void SetUp() override {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegDeleteValueW(key_, kValue);
        RegCloseKey(key_);
    }
    // data: UTF-16 units as stored, with no NUL added.
    void Set(DWORD type, const std::wstring& data) {
        ASSERT_EQ(RegSetValueExW(key_, kValue, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size() * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    HKEY key_ = nullptr;
};

TEST_F(UncommonCharacterValue, OnlyAStringValueUpToItsFirstNul) {
    // U+7668 is GBK B0 5C, U+5F20 is D5 C5: an uncommon character and a common one.
    struct Case {
        const char* name;
        DWORD type;
        std::wstring data;
        std::string text;
    };
    const Case cases[] = {
        {"string", REG_SZ, std::wstring(L"\u7668|\u5F20") + L'\0', "\xB0\x5C|\xD5\xC5"},
        {"string without its NUL", REG_SZ, L"\u7668|", "\xB0\x5C|"},
        // A final line end is dropped, as from the Linux build's file.
        {"final line end", REG_SZ, std::wstring(L"\u7668|\u4E57\r\n") + L'\0', "\xB0\x5C|\x81\x5C"},
        {"final line feed", REG_SZ, std::wstring(L"\u7668\n") + L'\0', "\xB0\x5C"},
        {"NUL inside", REG_SZ, std::wstring(L"\u7668\0|\u5F20\0", 5), "\xB0\x5C"},
        {"expandable string", REG_EXPAND_SZ, std::wstring(L"\u7668") + L'\0', ""},
        {"multi-string", REG_MULTI_SZ, std::wstring(L"\u7668\0\0", 3), ""},
        {"binary", REG_BINARY, L"\u7668", ""},
        {"empty string", REG_SZ, std::wstring(1, L'\0'), ""},
        // An emoji has no GBK form: the list is taken as absent, not as "?".
        {"character outside GBK", REG_SZ, std::wstring(L"\u7668|\U0001F600") + L'\0', ""},
        // So has "\u00C0": the code page's look-alike (its best fit, "\u00E0")
        // is another character, and the Linux build takes that list as absent too.
        {"character GBK has only a look-alike of", REG_SZ, std::wstring(L"\u7668|\u00C0") + L'\0', ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set(c.type, c.data);
        EXPECT_EQ(ReadUncommonCharacterListText(), c.text);
    }
}

TEST_F(UncommonCharacterValue, MissingValueOrKeyGivesNoList) {
    EXPECT_EQ(ReadUncommonCharacterListText(), "");
    RegCloseKey(key_);
    key_ = nullptr;
    RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(ReadUncommonCharacterListText(), "");
    SetUp();
}

TEST(DriverLoading, FailureNamesTheCallTheFileAndTheReason) {
    const std::string folder = TempPath("no-driver");
    CreateDirectoryA(folder.c_str(), nullptr);
    const tolvar::platform::LibraryLoad load =
        tolvar::platform::LoadSharedLibraryFrom(folder + "\\", "SSCardDriver_NONE_Tolvar.dll");
    RemoveDirectoryA(folder.c_str());
    EXPECT_EQ(load.handle, nullptr);
    EXPECT_EQ(load.location, tolvar::platform::LibraryLocation::NotFound);
    const std::string& error = load.reason;
    EXPECT_EQ(error.rfind("LoadLibraryExW(" + folder + "\\SSCardDriver_NONE_Tolvar.dll): ", 0), 0u) << error;
    EXPECT_NE(error.find("(error 126)"), std::string::npos) << error;
}

// A folder that is not known is no folder to take a driver from: a bare name
// would be searched for, so nothing is loaded, not even a system DLL.
TEST(DriverLoading, AnUnknownFolderLoadsNothing) {
    const tolvar::platform::LibraryLoad load = tolvar::platform::LoadSharedLibraryFrom("", "kernel32.dll");
    EXPECT_EQ(load.handle, nullptr);
    EXPECT_EQ(load.location, tolvar::platform::LibraryLocation::NotFound);
    EXPECT_NE(load.reason.find("not tried"), std::string::npos) << load.reason;
}

// A program the host starts while a call waits must not inherit the
// service connection.
TEST(HsmConnection, SocketIsNotInheritable) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    tolvar::platform::Connection connection = tolvar::platform::ConnectTcp(
        address.sin_addr.s_addr, ntohs(address.sin_port), std::chrono::steady_clock::now() + std::chrono::seconds(2));
    ASSERT_NE(connection.socket, tolvar::platform::kNoSocket) << connection.reason;
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(connection.socket), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    tolvar::platform::CloseSocket(connection.socket);
    closesocket(listener);
    WSACleanup();
}

// A name service made slow on purpose: put into the platform's system-call
// table for the whole program, in place of ws2_32's getaddrinfo, which the
// platform's look-up thread calls.
// "slow-MS.test" answers 127.0.0.1 after MS milliseconds, "never.test" never
// answers, "missing.test" is a name that does not exist (no name server is
// asked); any other name, and every reading of a dotted address, goes to
// ws2_32.
using NameLookUp = int(WSAAPI*)(const char*, const char*, const addrinfo*, addrinfo**);

int WSAAPI SlowGetAddrInfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result) {
    static const auto system = reinterpret_cast<NameLookUp>(tolvar::platform::SystemsOwnCall("getaddrinfo"));
    const std::string text = name ? name : "";
    if (hints && (hints->ai_flags & AI_NUMERICHOST)) return system(name, service, hints, result);
    if (text == "never.test") Sleep(INFINITE);
    if (text == "missing.test") return WSAHOST_NOT_FOUND;
    if (text.rfind("slow-", 0) == 0) {
        Sleep(static_cast<DWORD>(std::atoi(text.c_str() + 5)));
        return system("127.0.0.1", service, hints, result);
    }
    return system(name, service, hints, result);
}

// Set when the tests start: the table's slots of imported functions are
// filled by the run time's start-up, in an order no other initialiser knows.
class SlowNameService : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(tolvar::platform::SetSystemCall(
            "getaddrinfo", reinterpret_cast<tolvar::platform::SystemCall>(&SlowGetAddrInfo)));
    }
};
[[maybe_unused]] testing::Environment* const g_slowNameService = testing::AddGlobalTestEnvironment(new SlowNameService);

struct LookupCase {
    const char* name;
    bool found;
    long long atLeastMs;
    long long atMostMs;
};

// Bounded by the deadline, 2 s here as the connect time-out bounds it.
TEST(HsmConnection, LookUpEndsByItsDeadline) {
    const LookupCase cases[] = {{"slow-500.test", true, 450, 1900},
                                {"never.test", false, 1900, 3000},
                                {"slow-2600.test", false, 1900, 3000}};
    for (const LookupCase& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        tolvar::platform::HostAddress address = tolvar::platform::LookUpHost(c.name, start + std::chrono::seconds(2));
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(address.found, c.found) << c.name << ": " << address.reason;
        EXPECT_GE(elapsed, c.atLeastMs) << c.name;
        EXPECT_LE(elapsed, c.atMostMs) << c.name;
        if (c.found) {
            EXPECT_EQ(address.address, htonl(INADDR_LOOPBACK)) << c.name;
        }
    }
}

// The name is looked up on a thread of its own, which the caller waits for
// until the deadline.
TEST(HsmConnection, LooksUpANameAndADottedAddress) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const char* name : {"localhost", "127.0.0.1"}) {
        tolvar::platform::HostAddress address = tolvar::platform::LookUpHost(name, deadline);
        EXPECT_TRUE(address.found) << name << ": " << address.reason;
        EXPECT_EQ(address.address, loopback) << name;
    }
    EXPECT_FALSE(tolvar::platform::LookUpHost("missing.test", deadline).found);
}

}  // namespace
