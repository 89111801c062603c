#include "slow_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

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

}  // namespace tolvar::test

using tolvar::test::State;

// Exported from the program (the build hides symbols by default), so that
// the library it loads binds to them.
#define TOLVAR_SHIM extern "C" __attribute__((visibility("default")))

// The look-up the library's own look-up thread makes: slow names on the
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
