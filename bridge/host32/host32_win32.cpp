// tolvar-host32.exe: the 32-bit companion of tolvar_reader64.dll. It loads
// tolvar_reader.dll beside it, by full path, and serves the 64-bit DLL's
// calls over the two pipes it inherited (bridge/protocol.h), one at a time,
// until the request pipe closes. Its standard output and error are the
// host's, so the library's console lines reach the host as they would
// in-process.
//
//   tolvar-host32.exe serve REQUEST_READ_HANDLE REPLY_WRITE_HANDLE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tolvar_reader.h"

#include "bridge/pipe_win32.h"
#include "bridge/protocol.h"

namespace {

using tolvar::bridge::PathBesideModule;
using tolvar::bridge::ReplyHeader;
using tolvar::bridge::Request;
using tolvar::bridge::WriteAll;
using ReadCardExport = int(TOLVAR_CALL*)(char*);
using TestConnectExport = int(TOLVAR_CALL*)(void);

constexpr wchar_t kLibraryFileName[] = L"tolvar_reader.dll";
constexpr int kExitUsage = 2;
constexpr int kExitNoLibrary = 3;

char document[tolvar::bridge::kMaxDocumentBytes];

HANDLE HandleArgument(const char* text) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value == 0) return nullptr;
    return ULongToHandle(value);
}

// The library beside this program, by this program's own path taken whole.
HMODULE LoadLibraryBeside() {
    std::wstring path;
    if (!PathBesideModule(nullptr, kLibraryFileName, path)) return nullptr;
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename Function>
Function Export(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}


}  // namespace

int main(int argc, char** argv) {
    // A driver's crash ends this process, never waits on a dialog: the host
    // gets its failure code at once.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Ctrl+C in the host's console is the host's to act on: the companion
    // ends with the host anyway (its job).
    SetConsoleCtrlHandler(nullptr, TRUE);
    if (argc != 4 || std::strcmp(argv[1], tolvar::bridge::kServeWord) != 0) {
        std::fprintf(stderr, "usage: tolvar-host32 %s REQUEST_HANDLE REPLY_HANDLE (started by tolvar_reader64.dll)\n",
                     tolvar::bridge::kServeWord);
        return kExitUsage;
    }
    const HANDLE requests = HandleArgument(argv[2]);
    const HANDLE replies = HandleArgument(argv[3]);
    if (!requests || !replies) return kExitUsage;
    // What the drivers start inherits neither pipe.
    SetHandleInformation(requests, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(replies, HANDLE_FLAG_INHERIT, 0);

    const HMODULE library = LoadLibraryBeside();
    const auto readCard = library ? Export<ReadCardExport>(library, "Tolvar_ReadCard") : nullptr;
    const auto testConnect = library ? Export<TestConnectExport>(library, "TestConnect") : nullptr;
    if (!readCard || !testConnect) {
        std::fprintf(stderr, "tolvar-host32: tolvar_reader.dll beside it does not load (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return kExitNoLibrary;
    }

    for (;;) {
        std::uint8_t kind = 0;
        DWORD read = 0;
        if (!ReadFile(requests, &kind, 1, &read, nullptr) || read == 0) return 0;  // the host is done
        ReplyHeader reply{};
        reply.request = kind;
        if (kind == static_cast<std::uint8_t>(Request::kReadCard)) {
            document[0] = '\0';
            reply.code = readCard(document);
            reply.documentBytes = static_cast<std::uint32_t>(strnlen(document, sizeof document) + 1);
            // A document past the bound goes as its length alone: the DLL refuses it.
            if (reply.documentBytes > sizeof document) reply.documentBytes = sizeof document + 1;
        } else if (kind == static_cast<std::uint8_t>(Request::kTestConnect)) {
            reply.code = testConnect();
        } else {
            return kExitUsage;
        }
        const DWORD documentBytes = reply.documentBytes <= sizeof document ? reply.documentBytes : 0;
        if (!WriteAll(replies, &reply, sizeof reply) || !WriteAll(replies, document, documentBytes)) return 0;
    }
}
