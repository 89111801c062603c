// The POSIX calls: a first-come-first-served call lock of plain pthread data,
// reset in a child forked while another thread held it, the plain call of a
// driver's entry point, and an mmap region with a guard page for its buffer.
#include "platform/calls.h"
#include "platform/call_hold.h"
#include "platform/library_posix.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/resource_shortage.h"
#include "platform/system_calls.h"

namespace tolvar::platform {

namespace {

// The call lock, first come first served: a plain mutex lets a thread that
// reads in a loop take it again before a waiting one wakes, and starves the
// others (seconds, for ever under load). Waiting threads queue on their own
// stacks; the holder hands the lock to the first of them. g_queueLock guards
// the queue and g_callLockHeld's changes, never a driver call.
struct CallWaiter {
    pthread_t thread;
    bool granted = false;
    CallWaiter* next = nullptr;
};
pthread_mutex_t g_queueLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_turnGiven = PTHREAD_COND_INITIALIZER;
CallWaiter* g_firstWaiter = nullptr;
CallWaiter* g_lastWaiter = nullptr;
// The thread that holds the call lock; only the holder itself can find its
// own id here, so reading it unlocked tells a thread whether it is inside.
std::atomic<pthread_t> g_callLockOwner{};
std::atomic<bool> g_callLockHeld{false};

// Under g_queueLock: the lock to the first waiter, or free when none waits.
void HandOnTurn() {
    CallWaiter* next = g_firstWaiter;
    if (!next) {
        g_callLockHeld.store(false);
        return;
    }
    g_firstWaiter = next->next;
    if (!g_firstWaiter) g_lastWaiter = nullptr;
    next->granted = true;
    g_callLockOwner.store(next->thread);
    pthread_cond_broadcast(&g_turnGiven);
}

// A waiter's place in the queue for the span of its wait. A host may cancel
// the thread while it waits: the unwinding passes here, with g_queueLock
// taken again by the wait, and the place is given up (or the turn, when it
// came just then, handed on) so that no later caller waits for it.
class Waiting {
public:
    Waiting() : waiter_{pthread_self()} {
        if (g_lastWaiter)
            g_lastWaiter->next = &waiter_;
        else
            g_firstWaiter = &waiter_;
        g_lastWaiter = &waiter_;
    }
    ~Waiting() {
        if (!waiter_.granted) {
            Leave();
        } else if (!done_) {
            HandOnTurn();
        }
        if (!done_) pthread_mutex_unlock(&g_queueLock);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void Wait() {
        while (!waiter_.granted) pthread_cond_wait(&g_turnGiven, &g_queueLock);
        done_ = true;
        pthread_mutex_unlock(&g_queueLock);
    }

private:
    void Leave() {
        CallWaiter* previous = nullptr;
        for (CallWaiter* at = g_firstWaiter; at; previous = at, at = at->next) {
            if (at != &waiter_) continue;
            (previous ? previous->next : g_firstWaiter) = at->next;
            if (g_lastWaiter == at) g_lastWaiter = previous;
            return;
        }
    }

    CallWaiter waiter_;
    bool done_ = false;
};

}  // namespace

bool LockCalls() {
    if (g_callLockHeld.load() && pthread_equal(g_callLockOwner.load(), pthread_self())) return false;
    pthread_mutex_lock(&g_queueLock);
    if (!g_callLockHeld.load()) {
        g_callLockOwner.store(pthread_self());
        g_callLockHeld.store(true);
        pthread_mutex_unlock(&g_queueLock);
        return true;
    }
    Waiting waiting;
    waiting.Wait();
    return true;
}

void UnlockCalls() {
    pthread_mutex_lock(&g_queueLock);
    HandOnTurn();
    pthread_mutex_unlock(&g_queueLock);
}

// A cancellation's unwinding passes through as any other: the hold lets go
// of the lock.
void RunHoldingCallLock(void (*run)(void* context), void* context) {
    CallHold hold;
    run(context);
}

// A child forked while another thread was inside a call inherits that call's
// lock and mark but not the thread, which would never let them go: the child
// gets them free. A child forked from inside a call (by a driver, or by the
// host's code that a driver let run) is still in that call itself and ends it
// as the parent would. When the other thread was inside the system's loader,
// the child's loader is left in the middle of it: the child loads and frees
// no driver from then on. pthread_atfork from a shared object registers with the
// object's own handle, and glibc drops the handler when the object is unloaded
// (a handler left behind would run unmapped code).
// The queue's lock and the waiters are the parent's other threads': the
// child has neither.
void ResetQueue() {
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t noWaiters = PTHREAD_COND_INITIALIZER;
    g_queueLock = unlocked;
    g_turnGiven = noWaiters;
    g_firstWaiter = nullptr;
    g_lastWaiter = nullptr;
}

void ForgetCallOfAnotherThread() {
    if (g_callLockHeld.load() && pthread_equal(g_callLockOwner.load(), pthread_self())) {
        ResetQueue();
        return;
    }
    g_callLockHeld.store(false);
    ResetQueue();
    ForgetLoaderOfAnotherThread();
}

[[maybe_unused]] const int g_forkHandlerSet = pthread_atfork(nullptr, nullptr, ForgetCallOfAnotherThread);

EntryPointCall CallEntryPoint(ReadEntryPoint entryPoint, int cardType, char* out) {
    return {entryPoint(cardType, out), 0};
}

EntryPointCall CallEntryPoint(Step2EntryPoint entryPoint, char* input, char* out) {
    return {entryPoint(input, out), 0};
}

namespace {

// The drivers' buffer region (CallRegion): its mapping, null until made.
// Plain data, given back by the unload's destructor.
void* g_callRegionBase = nullptr;
std::size_t g_callRegionLength = 0;

__attribute__((destructor)) void GiveBackCallRegion() {
    if (g_callRegionBase) sys::munmap(g_callRegionBase, g_callRegionLength);
}

}  // namespace

char* CallRegion(std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    if (!g_callRegionBase) {
        void* base = sys::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw ResourceShortage("mmap", std::to_string(usable + page), std::strerror(errno));
        if (sys::mprotect(static_cast<char*>(base) + usable, page, PROT_NONE) != 0) {
            const int error = errno;
            sys::munmap(base, usable + page);
            throw ResourceShortage("mprotect", std::to_string(page), std::strerror(error));
        }
        g_callRegionBase = base;
        g_callRegionLength = usable + page;
    }
    return static_cast<char*>(g_callRegionBase) + usable - size;
}

}  // namespace tolvar::platform
