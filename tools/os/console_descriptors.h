// What the console capture (console_capture.cpp) needs of the OS: the C run
// time's descriptors and a file to hold a stream's output meanwhile. Each
// inspection_*.cpp gives them for its OS.
#pragma once

#include <cstdio>

namespace tolvar::tools::os::console {

// The descriptor under a C stream.
int DescriptorOf(std::FILE* stream);
// A second descriptor on what `fd` writes to, < 0 when none can be had.
int Duplicate(int fd);
// Makes `fd` write where `to` writes.
void Replace(int fd, int to);
void Close(int fd);
// A read-write file that goes away when closed, null when none can be made.
std::FILE* TemporaryFile();

}  // namespace tolvar::tools::os::console
