// A reader driver that needs a library which is not installed: it is there
// but cannot load.
extern "C" int TolvarTestDependency();

extern "C" __attribute__((visibility("default"))) int iReadCardBas(int, char*) {
    return TolvarTestDependency();
}
