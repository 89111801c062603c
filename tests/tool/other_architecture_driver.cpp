// A reader driver built for the other architecture (x86-64 beside a 32-bit
// library): a valid DLL that the 32-bit loader refuses.
#include "test_export.h"

TOLVAR_TEST_EXPORT int iReadCardBas(int, char*) { return -11; }
