#include "slow_lookup.h"

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "library_system_calls.h"

namespace tolvar::test {
namespace {

constexpr char kSlowPrefix[] = "slow-";
constexpr char kLateExitMark[] = "-late-exit";
constexpr std::chrono::milliseconds kLateExit(100);
constexpr char kNever[] = "never.test";
constexpr char kAnswer[] = "127.0.0.1";

// Never destroyed: a look-up thread may still run when the program exits.
struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, int> started;
    std::map<std::string, int> family;
    int endedCount = 0;
};
Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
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

bool UseSlowLookUp(const std::string& path) {
    const SystemCallSetter set = LibrarySystemCallSetter(path);
    return set && set("getaddrinfo", reinterpret_cast<platform::SystemCall>(&SlowGetAddrInfo));
}

// Slow names on the calling thread (the library's own look-up thread); any
// other name goes to the system's own look-up.
int SlowGetAddrInfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result) noexcept {
    const std::string text = name ? name : "";
    const bool never = text == kNever;
    if (!never && text.rfind(kSlowPrefix, 0) != 0) return ::getaddrinfo(name, service, hints, result);
    auto& s = State();
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.started[text];
        s.family[text] = hints ? hints->ai_family : AF_UNSPEC;
        if (never) s.ended.wait(lock, [] { return false; });
    }
    if (text.find(kLateExitMark) != std::string::npos) {
        thread_local ThreadState state;
        (void)state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(name + sizeof kSlowPrefix - 1)));
    int status = ::getaddrinfo(kAnswer, service, hints, result);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.endedCount;
    }
    return status;
}

}  // namespace tolvar::test
