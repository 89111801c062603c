// How the test libraries export a symbol on each OS.
#pragma once

#if defined(_WIN32)
#define TOLVAR_TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define TOLVAR_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif
