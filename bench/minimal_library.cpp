// The floor of loading the library: a shared library with nothing in it but
// what makes it need the same libraries (jsoncpp, the C++ run time, the
// unwinder, the C library), so that loading it costs what those dependencies
// cost and nothing of ours.
#include <cstdlib>

#include <json/value.h>

extern "C" __attribute__((visibility("default"))) int tolvar_bench_minimal(const char* name) {
    static thread_local int calls = 0;  // the library holds thread-local state too
    Json::Value value(std::getenv(name));
    return value.isString() + ++calls;
}
