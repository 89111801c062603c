// The POSIX side of the inspection seam: /proc/self/exe, getcwd, the ELF
// dynamic section for the SONAME, and the descriptors the console capture
// points elsewhere around a call.
#include "tools/os/console_descriptors.h"
#include "tools/os/inspection.h"
#include "tools/os/path_folder.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tolvar::tools::os {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// DT_SONAME of an ELF file of this machine's class, "" when it has none.
std::string Soname(const std::string& image) {
    using Ehdr = ElfW(Ehdr);
    using Shdr = ElfW(Shdr);
    using Dyn = ElfW(Dyn);
    if (image.size() < sizeof(Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0) return {};
    Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return {};
    // The loader reads no section headers: their offsets and sizes may be
    // anything, so every bound is checked without adding to them first.
    auto section = [&](std::size_t index, Shdr& out) {
        if (index >= header.e_shnum || header.e_shoff > image.size() ||
            index >= (image.size() - header.e_shoff) / sizeof(Shdr))
            return false;
        std::memcpy(&out, image.data() + header.e_shoff + index * sizeof(Shdr), sizeof out);
        return true;
    };
    Shdr dynamic;
    for (std::size_t i = 0; section(i, dynamic); ++i) {
        if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_offset > image.size()) continue;
        Shdr strings;
        if (!section(dynamic.sh_link, strings) || strings.sh_offset >= image.size()) return {};
        const std::size_t entries = std::min<std::size_t>(dynamic.sh_size, image.size() - dynamic.sh_offset) / sizeof(Dyn);
        for (std::size_t n = 0; n < entries; ++n) {
            Dyn entry;
            std::memcpy(&entry, image.data() + dynamic.sh_offset + n * sizeof(Dyn), sizeof entry);
            if (entry.d_tag != DT_SONAME) continue;
            if (entry.d_un.d_val >= image.size() - strings.sh_offset) return {};
            const std::size_t name = strings.sh_offset + entry.d_un.d_val;
            return std::string(image.c_str() + name, strnlen(image.c_str() + name, image.size() - name));
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string ExecutablePath() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

LibraryLoad LoadLibraryAt(const std::string& path) {
    // A name with a slash in it is never searched for.
    std::string absolute = AbsolutePath(path);
    if (void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL))
        return {handle, platform::LibraryLocation::BesideModule, 0, {}, {}};
    LibraryLoad load;
    load.location = access(absolute.c_str(), F_OK) == 0 ? platform::LibraryLocation::BesideModule : platform::LibraryLocation::NotFound;
    load.systemReason = dlerror();
    load.reason = "dlopen(" + absolute + "): " + load.systemReason;
    return load;
}

std::string FolderBySystemSearch(LibraryHandle library, const std::string& fileName) {
    // The loader's own list, as it would walk it for this object's dlopen.
    Dl_serinfo size{};
    if (dlinfo(library, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) return {};
    std::vector<unsigned char> storage(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(library, RTLD_DI_SERINFO, info) != 0) return {};
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        std::string folder = AbsolutePath(info->dls_serpath[i].dls_name);
        if (folder.size() >= 2 && folder.compare(folder.size() - 2, 2, "/.") == 0) folder.pop_back();  // the current folder
        if (folder.empty()) continue;
        if (folder.back() != '/') folder += '/';
        struct stat file {};
        if (stat((folder + fileName).c_str(), &file) == 0 && !S_ISDIR(file.st_mode)) return folder;
    }
    return {};
}

std::string LibraryVersionText(const std::string& path) {
    std::string soname = Soname(ReadFile(path));
    return soname.empty() ? "no SONAME" : "SONAME " + soname;
}

StoreChange WriteUncommonCharacterList(const UserSettingPlace& place, const std::string& utf8) {
    StoreChange change;
    const std::string& location = place.file;
    if (location.empty()) {
        change.reason = "neither XDG_CONFIG_HOME nor HOME is set";
        return change;
    }
    std::error_code error;
    change.wasThere = std::filesystem::exists(location, error);
    std::filesystem::create_directories(std::filesystem::path(location).parent_path(), error);
    // Written beside it and renamed over it: a read meanwhile sees the old
    // list or the new one, never half of it.
    const std::string written = location + ".new";
    {
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << utf8 << '\n';
        if (!out.flush()) {
            change.reason = location + ": " + std::strerror(errno);
            std::remove(written.c_str());
            return change;
        }
    }
    if (std::rename(written.c_str(), location.c_str()) != 0) {
        change.reason = location + ": " + std::strerror(errno);
        std::remove(written.c_str());
        return change;
    }
    change.ok = true;
    return change;
}

StoreChange RemoveUncommonCharacterList(const UserSettingPlace& place) {
    StoreChange change;
    const std::string& location = place.file;
    if (location.empty()) {
        change.ok = true;  // nowhere to look: there is none
        return change;
    }
    if (unlink(location.c_str()) == 0) {
        change.ok = change.wasThere = true;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        change.ok = true;
    } else {
        change.reason = location + ": " + std::strerror(errno);
    }
    return change;
}

namespace {

// Who besides root and the current user can write what `path` names (a link
// followed), "" when no one can or it cannot be looked at.
std::string OtherWriters(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return {};
    std::string who;
    auto add = [&](const std::string& what) { who += (who.empty() ? "" : ", ") + what; };
    if (status.st_uid != 0 && status.st_uid != geteuid())
        add("owned by user " + std::to_string(status.st_uid) + ", neither root nor you");
    if (status.st_mode & S_IWGRP) add("writable by its group");
    if (status.st_mode & S_IWOTH) add("writable by every user");
    return who;
}

// The folder a symbolic link's final target lies in, when that is another
// folder than the link's own: whoever can write it can put another file in
// the target's place. "" for a path that is no link, or links within its
// own folder.
std::string LinkTargetFolder(const std::string& path) {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
    char* target = realpath(path.c_str(), nullptr);
    if (!target) return {};
    const std::filesystem::path resolved(target);
    std::free(target);
    std::error_code error;
    const std::filesystem::path ownFolder =
        std::filesystem::canonical(std::filesystem::path(path).parent_path(), error);
    if (error || resolved.parent_path() == ownFolder) return {};
    return resolved.parent_path().string();
}

}  // namespace

std::string WritableByOthers(const std::string& path) {
    std::string who = OtherWriters(path);
    const std::string folder = LinkTargetFolder(path);
    if (folder.empty()) return who;
    const std::string folderWriters = OtherWriters(folder);
    if (folderWriters.empty()) return who;
    return who + (who.empty() ? "" : ", ") + "it links into " + folder + ": " + folderWriters;
}

unsigned SystemAnsiCodePage() { return 0; }

void SetEnvironmentValue(const char* name, const char* value) { setenv(name, value, 1); }

std::string SymbolicLinkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof target) return {};
    std::string text(target, static_cast<std::size_t>(length));
    if (text[0] == '/') return text;
    return FolderOf(path) + text;
}

namespace console {

int DescriptorOf(std::FILE* stream) { return fileno(stream); }
int Duplicate(int fd) { return dup(fd); }
void Replace(int fd, int to) { dup2(to, fd); }
void Close(int fd) { close(fd); }
std::FILE* TemporaryFile() { return std::tmpfile(); }

}  // namespace console

// The library's own conversion is code page 936's on Linux.
std::wstring CodePage936ToWide(std::string_view gbk) { return platform::AnsiToWide(gbk); }

bool ConsoleIsUtf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string v = value;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
    }
    return false;
}

}  // namespace tolvar::tools::os
