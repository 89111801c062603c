// The POSIX settings files: one open(2) and read(2) for the existence test
// and the whole text, which the profile reader's rules then read.
#include "platform/files.h"
#include "platform/files_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/cancel_held_posix.h"
#include "platform/system_calls.h"
#include "platform/text_conversion.h"
#include "text/ini_file.h"

namespace tolvar::platform {

namespace {

bool IsResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

}  // namespace

FileText ReadWholeFile(const std::string& path) {
    const int fd = sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Out of descriptors the file is still there: say so rather than
        // take it for one whose every value is empty.
        if (IsResourceShortage(error)) return {true, {}, "open", error, {}};
        return {error != ENOENT && error != ENOTDIR, {}, nullptr, 0, {}};
    }
    // Closed on every way out: a host may cancel the thread while it waits
    // in the read (a file on a stalled network share).
    OwnedDescriptor opened{fd};
    FileText file{true, {}, nullptr, 0, {}};
    struct stat status;
    if (sys::fstat(opened.fd(), &status) != 0 || S_ISDIR(status.st_mode)) return file;
    if (!S_ISREG(status.st_mode)) {
        file.refusal = "not a regular file";
        return file;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = sys::read(opened.fd(), chunk, sizeof chunk)) > 0) {
        file.text.append(chunk, static_cast<std::size_t>(n));
        // Told by what was read, not by the size fstat saw: a file may grow.
        if (file.text.size() > kMaxSettingsFileBytes) {
            file.text.clear();
            file.refusal = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
            return file;
        }
        if (static_cast<std::size_t>(n) < sizeof chunk) break;  // a regular file's short read is its end
    }
    if (n < 0 && IsResourceShortage(errno)) {
        file.failedCall = "read";
        file.error = errno;
    }
    return file;
}

std::optional<std::vector<std::string>> ReadIniValues(const std::string& path,
                                                      std::initializer_list<IniKey> keys,
                                                      std::string* refusal) {
    FileText file = ReadWholeFile(path);
    if (!file.exists) return std::nullopt;
    if (file.failedCall) throw ResourceShortage(file.failedCall, path, std::strerror(file.error));
    if (!file.refusal.empty()) {
        if (refusal) *refusal = std::move(file.refusal);
        return std::nullopt;
    }
    std::vector<text::IniName> names;
    names.reserve(keys.size());
    for (const IniKey& k : keys) names.push_back({k.section, k.key});
    // Most files are sound GBK already: no copy of those.
    if (!text::IniTextNeedsConversion(file.text)) return text::FindIniValues(file.text, names, kIniValueMaxLength);
    return text::FindIniValues(text::IniTextInAnsi(file.text, WideToAnsi), names, kIniValueMaxLength);
}

}  // namespace tolvar::platform
