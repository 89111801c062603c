// The thread's cancellation held off, for the POSIX files of the OS layer:
// what they close on a host's cancel, and the spans no unwinding may cross.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace tolvar::platform {

// The thread's cancellation held off for a span and then put back: a cancel
// pending or arriving meanwhile acts at the next cancellation point after it.
class CancelHeld {
public:
    CancelHeld() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
    ~CancelHeld() { pthread_setcancelstate(state_, nullptr); }
    CancelHeld(const CancelHeld&) = delete;
    CancelHeld& operator=(const CancelHeld&) = delete;

private:
    int state_ = PTHREAD_CANCEL_ENABLE;
};

// close(2) is a cancellation point: called from a destructor that a host's
// cancel unwinds through, it would end the process there. No CancelHeld
// here: an object to clean up inside the owner's noexcept destructor would
// make the library import std::terminate from the C++ run time.
inline void CloseHoldingCancel(int fd) {
    int state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    close(fd);
    pthread_setcancelstate(state, nullptr);
}

// A descriptor closed on every way out, a host's cancel among them, unless
// it is handed over.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    ~OwnedDescriptor() {
        if (fd_ >= 0) CloseHoldingCancel(fd_);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    int fd() const { return fd_; }
    int HandOver() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace tolvar::platform
