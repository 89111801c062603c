// For a death test whose child is to fault inside a reader driver (POSIX):
// the child's fault is told on standard error, with whether a driver's code
// was on the stack when it came, and the child then dies by the signal's
// default action, as a host without a handler of its own does.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tolvar::test {

// What the child writes when a driver's code was on the stack at the fault.
inline constexpr char kFaultInADriver[] = "fault inside a reader driver";

inline void TellFaultAndDie(int, siginfo_t*, void*) {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    bool inDriver = false;
    for (int i = 0; i < depth; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "/SSCardDriver_"))
            inDriver = true;
    }
    const char* text = inDriver ? kFaultInADriver : "fault outside the reader drivers";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    written = write(STDERR_FILENO, "\n", 1);
    // Back to the faulting instruction, which faults again with the default
    // action in place (SA_RESETHAND).
}

// Installed in the child before the read. The sanitizers' own handler, which
// would end the child with an exit code, is replaced.
inline void TellFaultsInDrivers() {
    void* frame[1];
    backtrace(frame, 1);  // loads the unwinder now, not inside the handler
    struct sigaction action {};
    action.sa_sigaction = TellFaultAndDie;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace tolvar::test
