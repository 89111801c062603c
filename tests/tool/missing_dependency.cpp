// A library that the test driver links against and that is never installed
// where the system's loader looks.
#include "test_export.h"

TOLVAR_TEST_EXPORT int TolvarTestDependency() { return 0; }
