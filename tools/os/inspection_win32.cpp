// The Win32 side of the inspection seam, in UTF-16 paths as the library's own:
// the program's path and arguments, GetFullPathNameW for the user's paths, the
// version resource of a DLL, and the C run time's descriptors the console
// capture points elsewhere around a call.
#include "platform/module_win32.h"
#include "platform/system_message_win32.h"
#include "tools/os/console_descriptors.h"
#include "tools/os/inspection.h"
#include "tools/os/path_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolvar::tools::os {

// The library's Windows seam, which this file builds on throughout.
using namespace platform;
namespace {

// The paths the tool was given or found in UTF-16, whole: the program's own
// and its arguments, and their folders. Their ANSI forms (a "?" for each
// character the code page lacks) are what the tool's text carries; a path
// that starts with one is opened from the whole form, as the library opens
// the files beside it.
std::vector<std::wstring>& WidePathsSeen() {
    static std::vector<std::wstring> seen;
    return seen;
}

// Keeps a path and its folder (a file beside it is named from the folder).
std::string Seen(const std::wstring& wide) {
    WidePathsSeen().push_back(wide);
    std::wstring folder = FolderOf(wide);
    if (!folder.empty()) WidePathsSeen().push_back(std::move(folder));
    return WideToAnsi(wide);
}

// The whole form of a path, from the longest path seen that it starts with.
std::wstring WideOf(const std::string& path) {
    const std::vector<std::wstring_view> seen(WidePathsSeen().begin(), WidePathsSeen().end());
    return WidePathFrom(path, seen.data(), seen.size());
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (!wide || count != argc) {
        arguments.assign(argv, argv + argc);
    } else {
        for (int i = 0; i < count; ++i) arguments.push_back(Seen(wide[i]));
    }
    if (wide) LocalFree(wide);
    return arguments;
}

std::string ExecutablePath() {
    std::wstring path(kWidePathBufferSize, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    return Seen(path);
}

std::string AbsolutePath(const std::string& path) {
    if (path.empty()) return path;
    const std::wstring wide = WideOf(path);
    // A \\?\ path is whole as it is: made "full", it would lose what only
    // that form keeps (a name that ends in "."), and name another file.
    if (wide.compare(0, 4, L"\\\\?\\") == 0) return Seen(wide);
    DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    if (length == 0 || (length = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr)) == 0 ||
        length >= full.size())
        return path;
    full.resize(length);
    return Seen(full);
}

LibraryLoad LoadLibraryAt(const std::string& path) {
    std::string absolute = AbsolutePath(path);
    const std::wstring wide = WideOf(absolute);
    LibraryLoad load;
    load.location = GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ? LibraryLocation::BesideModule
                                                                                 : LibraryLocation::NotFound;
    load.handle = LoadLibraryW(wide.c_str());
    if (!load.handle) {
        load.systemError = GetLastError();
        load.systemReason = SystemMessage(load.systemError);
        load.reason = "LoadLibraryW(" + absolute + "): " + load.systemReason;
    }
    return load;
}

std::string FolderBySystemSearch(LibraryHandle, const std::string& fileName) {
    // The standard search of a bare name, once the library's DLL directory
    // is set (that puts the current folder out of it): the program's folder,
    // the system folder, the 16-bit one, the Windows folder, then PATH.
    std::vector<std::wstring> folders;
    std::wstring buffer(kWidePathBufferSize, L'\0');
    auto add = [&](DWORD length, const wchar_t* more) {
        if (length == 0 || length >= buffer.size()) return;
        folders.push_back(buffer.substr(0, length) + more);
    };
    if (ModuleDirectoryOf(nullptr, buffer.data()) == ERROR_SUCCESS) folders.push_back(buffer.c_str());
    add(GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size())), L"");
    add(GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size())), L"\\System");
    add(GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size())), L"");
    const DWORD pathLength = GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (pathLength > 0 && pathLength < buffer.size()) {
        const std::wstring path = buffer.substr(0, pathLength);
        for (std::size_t from = 0; from <= path.size();) {
            std::size_t to = path.find(L';', from);
            if (to == std::wstring::npos) to = path.size();
            std::wstring folder = path.substr(from, to - from);
            folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
            if (!folder.empty()) folders.push_back(folder);
            from = to + 1;
        }
    }
    const std::wstring name = AnsiToWide(fileName);
    for (std::wstring folder : folders) {
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        const DWORD attributes = GetFileAttributesW((folder + name).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return WideToAnsi(folder);
    }
    return {};
}

std::string LibraryVersionText(const std::string& path) {
    const std::wstring wide = WideOf(path);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
    std::vector<char> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoW(wide.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return "no version resource";
    return "file version " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS));
}

StoreChange WriteUncommonCharacterList(const UserSettingPlace& place, const std::string& utf8) {
    StoreChange change;
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, place.key, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        change.wasThere = RegQueryValueExW(key, place.value, nullptr, nullptr, nullptr, nullptr) ==
                          ERROR_SUCCESS;
        // The size counts the closing NUL, as a REG_SZ value's does.
        result = RegSetValueExW(key, place.value, 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(wide.c_str()),
                                static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    change.ok = result == ERROR_SUCCESS;
    if (!change.ok) change.reason = SystemMessage(static_cast<DWORD>(result));
    return change;
}

StoreChange RemoveUncommonCharacterList(const UserSettingPlace& place) {
    StoreChange change;
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(HKEY_CURRENT_USER, place.key, 0, KEY_SET_VALUE, &key);
    if (result == ERROR_SUCCESS) {
        result = RegDeleteValueW(key, place.value);
        RegCloseKey(key);
        change.wasThere = result == ERROR_SUCCESS;
    }
    change.ok = result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
    if (!change.ok) change.reason = SystemMessage(static_cast<DWORD>(result));
    return change;
}

namespace {

// The groups every user of the machine is in, by their well-known SIDs.
struct BroadGroup {
    const char* name;
    WELL_KNOWN_SID_TYPE sid;
};
constexpr BroadGroup kBroadGroups[] = {
    {"Everyone", WinWorldSid},
    {"Authenticated Users", WinAuthenticatedUserSid},
    {"Users", WinBuiltinUsersSid},
};

// Rights that let a holder change a file's bytes or a folder's entries, or
// give itself those rights.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL |
                                     WRITE_DAC | WRITE_OWNER;

bool IsBroadGroup(PSID sid, const char*& name) {
    for (const BroadGroup& group : kBroadGroups) {
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof buffer;
        if (CreateWellKnownSid(group.sid, nullptr, buffer, &size) && EqualSid(sid, buffer)) {
            name = group.name;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string WritableByOthers(const std::string& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(WideOf(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    std::string who;
    if (!dacl) {
        who = "it has no ACL: every user may write it";
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            const char* name = nullptr;
            if (!(allowed->Mask & kWriteRights) ||
                !IsBroadGroup(const_cast<DWORD*>(&allowed->SidStart), name))
                continue;
            const std::string what = std::string("its ACL lets ") + name + " write";
            if (who.find(what) == std::string::npos) who += (who.empty() ? "" : ", ") + what;
        }
    }
    LocalFree(descriptor);
    return who;
}

unsigned SystemAnsiCodePage() { return GetACP(); }

// The run time's own copy of the environment, which the library's getenv
// reads (both use msvcrt's).
void SetEnvironmentValue(const char* name, const char* value) {
    _putenv((std::string(name) + "=" + value).c_str());
}

// A workstation's hsmconfig.ini is a plain file on Windows.
std::string SymbolicLinkTarget(const std::string&) { return {}; }

std::wstring CodePage936ToWide(std::string_view gbk) {
    constexpr UINT kGbkCodePage = 936;
    if (gbk.empty()) return {};
    const int gbkLength = static_cast<int>(gbk.size());
    const int length = MultiByteToWideChar(kGbkCodePage, 0, gbk.data(), gbkLength, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(kGbkCodePage, 0, gbk.data(), gbkLength, wide.data(), length);
    return wide;
}

bool ConsoleIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

namespace console {

int DescriptorOf(std::FILE* stream) { return _fileno(stream); }
int Duplicate(int fd) { return _dup(fd); }
void Replace(int fd, int to) { _dup2(to, fd); }
void Close(int fd) { _close(fd); }

// A file in the user's temporary folder that goes away when closed (the run
// time's tmpfile() wants the drive's root, which users may not write). The
// folder may have any name: a user's whose name the code page lacks.
std::FILE* TemporaryFile() {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"tvr", 0, name) == 0) return nullptr;
    int fd = _wopen(name, _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "w+b");
    if (!file) _close(fd);
    return file;
}

}  // namespace console

}  // namespace tolvar::tools::os
