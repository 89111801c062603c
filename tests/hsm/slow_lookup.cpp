#include "slow_lookup.h"

#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace tolvar::test {
namespace {

constexpr char kSlowPrefix[] = "slow-";
constexpr char kLateExitMark[] = "-late-exit";
constexpr std::chrono::milliseconds kLateExit(100);
constexpr char kNever[] = "never.test";
constexpr char kAnswer[] = "127.0.0.1";
constexpr std::chrono::milliseconds kSuspendSlice(10);  // how soon a wait sees an interruption

std::atomic<bool> g_interrupted{false};  // lock-free: set from a signal handler

// Never destroyed: a look-up thread may still run when the program exits.
struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<const gaicb*, int> status;  // EAI_INPROGRESS until it ends
    std::map<std::string, int> started;
    std::map<std::string, int> family;
    int endedCount = 0;
};
Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
}

void Answer(gaicb* request, sigevent notification, std::chrono::milliseconds delay, bool never) {
    Shared& s = State();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (never) {
            s.ended.wait(lock, [] { return false; });
        }
    }
    std::this_thread::sleep_for(delay);
    addrinfo* result = nullptr;
    int status = getaddrinfo(kAnswer, nullptr, request->ar_request, &result);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        request->ar_result = result;
        s.status[request] = status;
        ++s.endedCount;
    }
    s.ended.notify_all();
    if (notification.sigev_notify == SIGEV_THREAD && notification.sigev_notify_function)
        notification.sigev_notify_function(notification.sigev_value);
}

// What a name service keeps per thread and frees at the thread's end, as
// glibc's resolver does, taking its time: the thread is still ending for a
// while after its answer.
struct ThreadState {
    ~ThreadState() { std::this_thread::sleep_for(kLateExit); }
};

}  // namespace

int LookupsOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().started[name];
}

int LookupsEnded() {
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().endedCount;
}

int LookupFamilyOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(State().mutex);
    auto found = State().family.find(name);
    return found == State().family.end() ? -1 : found->second;
}

void InterruptLookupWait() { g_interrupted = true; }

}  // namespace tolvar::test

using tolvar::test::State;

// Exported from the program (the build hides symbols by default), so that
// the library it loads binds to them.
#define TOLVAR_SHIM extern "C" __attribute__((visibility("default")))

TOLVAR_SHIM int getaddrinfo_a(int, gaicb* list[], int count, sigevent* notification) {
    for (int i = 0; i < count; ++i) {
        gaicb* request = list[i];
        const std::string name = request->ar_name ? request->ar_name : "";
        std::chrono::milliseconds delay(0);
        bool never = name == tolvar::test::kNever;
        if (name.rfind(tolvar::test::kSlowPrefix, 0) == 0)
            delay = std::chrono::milliseconds(std::atoi(name.c_str() + sizeof tolvar::test::kSlowPrefix - 1));
        sigevent copy{};
        if (notification) copy = *notification;
        {
            std::lock_guard<std::mutex> lock(State().mutex);
            State().status[request] = EAI_INPROGRESS;
            ++State().started[name];
            State().family[name] = request->ar_request ? request->ar_request->ai_family : AF_UNSPEC;
        }
        if (!never && delay.count() == 0) {
            addrinfo* result = nullptr;
            int status = getaddrinfo(request->ar_name, request->ar_service, request->ar_request, &result);
            std::lock_guard<std::mutex> lock(State().mutex);
            request->ar_result = result;
            State().status[request] = status;
            ++State().endedCount;
            continue;
        }
        std::thread(tolvar::test::Answer, request, copy, delay, never).detach();
    }
    return 0;
}

// The plain look-up, which a forked child uses: slow names as above, on the
// calling thread; any other name goes to the system's own.
TOLVAR_SHIM int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto system = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string text = name ? name : "";
    const bool never = text == tolvar::test::kNever;
    if (!never && text.rfind(tolvar::test::kSlowPrefix, 0) != 0) return system(name, service, hints, result);
    auto& s = State();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.started[text];
        s.family[text] = hints ? hints->ai_family : AF_UNSPEC;
        if (never) s.ended.wait(lock, [] { return false; });
    }
    if (text.find(tolvar::test::kLateExitMark) != std::string::npos) {
        thread_local tolvar::test::ThreadState state;
        (void)state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(name + sizeof tolvar::test::kSlowPrefix - 1)));
    int status = system(tolvar::test::kAnswer, service, hints, result);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.endedCount;
    }
    return status;
}

TOLVAR_SHIM int gai_error(gaicb* request) {
    std::lock_guard<std::mutex> lock(State().mutex);
    auto found = State().status.find(request);
    return found == State().status.end() ? EAI_ALLDONE : found->second;
}

TOLVAR_SHIM int gai_cancel(gaicb* request) {
    return gai_error(request) == EAI_INPROGRESS ? EAI_NOTCANCELED : EAI_ALLDONE;
}

TOLVAR_SHIM int gai_suspend(const gaicb* const list[], int count, const timespec* timeout) {
    auto anyEnded = [&] {
        for (int i = 0; i < count; ++i) {
            auto found = State().status.find(list[i]);
            if (list[i] && found != State().status.end() && found->second != EAI_INPROGRESS) return true;
        }
        return false;
    };
    // In slices, so that an interruption ends the wait as a signal ends glibc's.
    auto until = std::chrono::steady_clock::time_point::max();
    if (timeout)
        until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_sec) +
                std::chrono::nanoseconds(timeout->tv_nsec);
    std::unique_lock<std::mutex> lock(State().mutex);
    for (;;) {
        if (tolvar::test::g_interrupted.exchange(false)) return EAI_INTR;
        const auto slice = std::min(until, std::chrono::steady_clock::now() + tolvar::test::kSuspendSlice);
        if (State().ended.wait_until(lock, slice, anyEnded)) return 0;
        if (std::chrono::steady_clock::now() >= until) return EAI_AGAIN;
    }
}
