// What the POSIX files of the OS layer share about reading a settings file.
#pragma once

#include <string>

namespace tolvar::platform {

// What a file holds, or why there is nothing: both files are read at every
// card read, so one open(2) serves as the existence test too.
struct FileText {
    bool exists = false;  // a file or directory of that name is there
    std::string text;     // "" for a directory or a file that cannot be read
    const char* failedCall = nullptr;  // the call that failed for lack of resources
    int error = 0;                     // and its errno
    // Why what is there is not read at all: no regular file (a FIFO would
    // hold the read for ever, a device such as /dev/zero never end), or one
    // past kMaxSettingsFileBytes.
    std::string refusal;
};

// Plain read(2) rather than a stream or stdio: a directory then reads as
// empty instead of throwing, and no buffer is allocated per read. Opened
// without blocking, so that a FIFO cannot hold the open before its type is
// seen (the flag changes nothing for the regular file that is then read).
FileText ReadWholeFile(const std::string& path);

}  // namespace tolvar::platform
