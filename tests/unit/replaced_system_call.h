// A slot of the platform's system-call table replaced for a test's span and
// put back after it, typed by the slot so that a replacement of the wrong
// type does not build. `set` is the setter of the table to change: this
// program's own (platform::SetSystemCall) or a loaded library's.
#pragma once

#include <gtest/gtest.h>

#include "platform/system_calls.h"

namespace tolvar::test {

using SystemCallSetter = bool (*)(const char* name, platform::SystemCall call);

// A null `call` leaves the system's own function in the slot.
class ReplacedSystemCall {
public:
    ReplacedSystemCall(const char* name, platform::SystemCall call, SystemCallSetter set = platform::SetSystemCall)
        : name_(name), set_(set) {
        EXPECT_TRUE(set_(name_, call)) << "no slot " << name_;
    }
    ~ReplacedSystemCall() { set_(name_, nullptr); }
    ReplacedSystemCall(const ReplacedSystemCall&) = delete;
    ReplacedSystemCall& operator=(const ReplacedSystemCall&) = delete;

private:
    const char* name_;
    SystemCallSetter set_;
};

// A replacement checked against the slot's type, as the setter takes it.
#define TOLVAR_SYSTEM_CALL_OF(name, call) \
    reinterpret_cast<::tolvar::platform::SystemCall>(static_cast<decltype(::tolvar::platform::sys::name)>(call))

// The system's own function of a slot, typed as the slot.
#define TOLVAR_SYSTEMS_OWN(name) \
    reinterpret_cast<decltype(::tolvar::platform::sys::name)>(::tolvar::platform::SystemsOwnCall(#name))

}  // namespace tolvar::test

// Replaces the slot `name` of this program's table with `call` until the end of the scope.
#define TOLVAR_REPLACE_SYSTEM_CALL(name, call) \
    ::tolvar::test::ReplacedSystemCall replaced_##name(#name, TOLVAR_SYSTEM_CALL_OF(name, call))
