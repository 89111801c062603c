// A reader driver that answers at once: iReadCardBas copies the full basic
// record into the buffer, with no file read or allocation of its own, so that
// figure 1 weighs the library against the least a direct read must do rather
// than against a simulator's settings reads. The HSM steps are there, as in a
// real driver, and answer -1.
#include <cstring>

#include "abi/reader_driver_abi.h"
#include "bench/card_records.h"

#define INSTANT_EXPORT extern "C" __attribute__((visibility("default")))

INSTANT_EXPORT int TOLVAR_DRIVER_CALL iReadCardBas(int, char* buffer) {
    std::memcpy(buffer, tolvar::bench::kBasicRecord, sizeof tolvar::bench::kBasicRecord);
    return 0;
}

INSTANT_EXPORT int TOLVAR_DRIVER_CALL iReadCardBas_HSM_Step1(int, char*) { return -1; }

INSTANT_EXPORT int TOLVAR_DRIVER_CALL iReadCardBas_HSM_Step2(char*, char*) { return -1; }
