// The system-call table of a loaded copy of the library's test build
// (tolvar_reader_replaceable_calls, which exports its setter): tests replace
// a slot there with ReplacedSystemCall(name, call, LibrarySystemCallSetter(path)).
#pragma once

#include <dlfcn.h>

#include <string>

#include "tests/unit/replaced_system_call.h"

namespace tolvar::test {

// The setter of the copy loaded from `path`, or null when none is loaded
// from there or it is not the test build. The copy stays loaded by whoever
// loaded it; the setter is good while it does.
inline SystemCallSetter LibrarySystemCallSetter(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library) return nullptr;
    const auto set = reinterpret_cast<SystemCallSetter>(dlsym(library, "TolvarTest_SetSystemCall"));
    dlclose(library);
    return set;
}

}  // namespace tolvar::test
