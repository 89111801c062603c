// The library's own module: where its file is, and how files are named on
// this OS (module_posix.cpp, module_win32.cpp).
#pragma once

#include <string>

namespace tolvar::platform {

// Separator of the directories in ModuleDirectory(): '/' or '\\'.
extern const char kDirectorySeparator;
// How a reader-driver file name ends on this OS: ".so" or ".dll".
extern const char kSharedLibrarySuffix[];

// The folder of the library's own file, with its trailing separator, recorded
// when the library was loaded (process attach / load-time constructor), in the
// ANSI code page. On Windows the folder is kept whole in UTF-16 and files
// beside the library are opened through that form: a character the code page
// lacks shows as "?" here only. Empty when the OS could not give the path
// whole (ModuleDirectoryFailure() says why): nothing is then read from
// another folder. On POSIX an empty folder names the host's current directory.
std::string ModuleDirectory();
// Why ModuleDirectory() is empty, in words; "" when it is not.
std::string ModuleDirectoryFailure();

}  // namespace tolvar::platform
