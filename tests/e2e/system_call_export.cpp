// The library as tests build it to make its system calls fail: the sources
// of the shipped one, the table's setter linked in, and one export more that
// hands it to the test (the shipped library exports only its two).
#include "platform/system_calls.h"

extern "C" __attribute__((visibility("default"))) bool TolvarTest_SetSystemCall(
    const char* name, tolvar::platform::SystemCall call) {
    return tolvar::platform::SetSystemCall(name, call);
}
