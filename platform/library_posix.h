// What the POSIX files of the OS layer share about the loader.
#pragma once

namespace tolvar::platform {

// In a child forked while another thread was inside the system's loader for
// a driver: the child loads and frees no driver from then on. Run by the
// fork handler (calls_posix.cpp), in the child.
void ForgetLoaderOfAnotherThread();

}  // namespace tolvar::platform
