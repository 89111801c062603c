// The Win32 table of system calls (system_calls.h): every slot starts as the
// system's own function.
#include "platform/system_calls.h"

namespace tolvar::platform::sys {

#define TOLVAR_SYSTEM_CALL_DEFINE(name) decltype(&::name) name = &::name;
TOLVAR_SYSTEM_CALLS(TOLVAR_SYSTEM_CALL_DEFINE)
#undef TOLVAR_SYSTEM_CALL_DEFINE

}  // namespace tolvar::platform::sys
