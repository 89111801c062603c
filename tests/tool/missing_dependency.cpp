// A library that the test driver beside it links against and that is never
// installed where the dynamic loader looks.
extern "C" __attribute__((visibility("default"))) int TolvarTestDependency() { return 0; }
