// Figure 1's load row: what a host pays once, loading and unloading the
// library, against a minimal library with the same dependencies.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/figures.h"
#include "bench/os.h"
#include "bench/shared.h"

namespace tolvar::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kForComparison = 0;

double SecondsOf(bool (*load)(const char*), const char* path) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(load(path));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LoadLibrary(benchmark::State& state) {
    const char* ours = SharedWorkstation().spareLibraryPath().c_str();
    if (!LoadAndUnload(ours) || !LoadAndUnload(TOLVAR_MINIMAL_LIBRARY_PATH) || LibraryIsLoaded(ours)) {
        state.SkipWithError("the library does not load, or stays loaded after dlclose");
        return;
    }
    bool floorFirst = true;
    for (auto _ : state) {
        double floor = 0, loaded = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == floorFirst) floor = SecondsOf(LoadAndUnload, TOLVAR_MINIMAL_LIBRARY_PATH);
            else loaded = SecondsOf(LoadAndUnload, ours);
        }
        floorFirst = !floorFirst;
        AddRatioSample("1 load and unload the library (time)", loaded, floor, kForComparison);
    }
}
BENCHMARK(BM_LoadLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvar::bench
