// The POSIX console writes: SIGPIPE held off the thread around a write and
// taken back when the write raised it.
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tolvar::platform {

namespace {

bool SigpipePending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

void WriteStreamBy(std::FILE* stream, void (*write)(std::FILE* stream, void* context), void* context) {
    // The usual way for a library: hold SIGPIPE off this thread around the
    // write, take back the one the write raised, and restore the mask. Two
    // system calls when the write goes through: pending signals are looked at
    // only after a write that failed, and before it only when the host itself
    // blocks SIGPIPE (one pending then is the host's, and stays).
    sigset_t pipe;
    sigset_t previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0) {
        write(stream, context);
        std::fflush(stream);
        return;
    }
    const bool hostBlocks = sigismember(&previous, SIGPIPE) == 1;
    const bool pendingBefore = hostBlocks && SigpipePending();
    write(stream, context);
    const bool failed = std::fflush(stream) != 0 || std::ferror(stream);
    if (failed && !pendingBefore && SigpipePending()) {
        const timespec noWait{};
        while (sigtimedwait(&pipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    if (!hostBlocks) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace tolvar::platform
