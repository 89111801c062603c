// A reader driver that needs a library which is not installed: it is there
// but cannot load. (It never runs, so the calling convention is left alone.)
#include "test_export.h"

extern "C" int TolvarTestDependency();

TOLVAR_TEST_EXPORT int iReadCardBas(int, char*) { return TolvarTestDependency(); }
