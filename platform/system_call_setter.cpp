// The setter of the system-call table (system_calls.h), for test builds only:
// the shipped library links none of this, so nothing in it can change a slot.
#include <cstring>

#include "platform/system_calls.h"

namespace tolvar::platform {
namespace {

struct Slot {
    const char* name;
    SystemCall original;
    void (*set)(SystemCall call);
};

#define TOLVAR_SYSTEM_CALL_ROW(name)                                                    \
    {#name, reinterpret_cast<SystemCall>(&::name),                                      \
     [](SystemCall call) { sys::name = reinterpret_cast<decltype(sys::name)>(call); }},
const Slot kSlots[] = {TOLVAR_SYSTEM_CALLS(TOLVAR_SYSTEM_CALL_ROW)};
#undef TOLVAR_SYSTEM_CALL_ROW

const Slot* Find(const char* name) {
    for (const Slot& slot : kSlots)
        if (std::strcmp(slot.name, name) == 0) return &slot;
    return nullptr;
}

}  // namespace

bool SetSystemCall(const char* name, SystemCall call) {
    if (!name) {
        for (const Slot& slot : kSlots) slot.set(slot.original);
        return true;
    }
    const Slot* slot = Find(name);
    if (!slot) return false;
    slot->set(call ? call : slot->original);
    return true;
}

SystemCall SystemsOwnCall(const char* name) {
    const Slot* slot = name ? Find(name) : nullptr;
    return slot ? slot->original : nullptr;
}

}  // namespace tolvar::platform
