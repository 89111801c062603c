// What the POSIX files of the OS layer share about module paths.
#pragma once

#include <cstddef>

namespace tolvar::platform {

// The folder of a module's path, made absolute against the current directory
// without resolving symbolic links: a library reached through a link keeps
// its files beside the link, as it does on Windows. A leading "./" (with
// the separators after it) is dropped. A relative path whose absolute form
// does not fit stays as it was given: that still names the library's own
// folder while the host keeps its current directory, where "" would name
// the current directory itself. "" in `out` when even that does not fit.
void AbsoluteDirectoryOf(const char* path, char* out, std::size_t size);

}  // namespace tolvar::platform
