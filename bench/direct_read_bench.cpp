// Figure 1, the direct read against the least work any direct read needs, and
// figure 5, what 100,000 direct reads leave behind in the process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/options.h"
#include "bench/os.h"
#include "bench/shared.h"
#include "tolvar_reader.h"

namespace tolvar::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDirectReadTarget = 1.25;
constexpr double kResidentGrowthLimitKiB = 64;
constexpr char kDirectReadFigure[] = "1 direct read (time)";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DirectRead(benchmark::State& state) {
    Workstation& ws = SharedWorkstation();
    ws.WriteConfig("0");
    ws.SetDriverAnswers(0);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    if (ws.ReadCard(buffer.data()) != 0 || BareDriverRead(ws.driverPath().c_str()) != 0) {
        state.SkipWithError("the staged direct read does not succeed");
        return;
    }
    bool floorFirst = true;
    for (auto _ : state) {
        // Alternate the order so that neither side always runs on the
        // other's warm caches.
        Clock::duration floor{}, ours{};
        for (int side = 0; side < 2; ++side) {
            Clock::time_point start = Clock::now();
            if ((side == 0) == floorFirst) {
                benchmark::DoNotOptimize(BareDriverRead(ws.driverPath().c_str()));
                floor = Clock::now() - start;
            } else {
                benchmark::DoNotOptimize(ws.ReadCard(buffer.data()));
                ours = Clock::now() - start;
            }
        }
        floorFirst = !floorFirst;
        AddRatioSample(kDirectReadFigure, Seconds(ours), Seconds(floor), kDirectReadTarget);
    }
}
BENCHMARK(BM_DirectRead)->Unit(benchmark::kMicrosecond);

void BM_MemoryAndHandles(benchmark::State& state) {
    Workstation& ws = SharedWorkstation();
    ws.WriteConfig("0");
    ws.SetDriverAnswers(0, /*log=*/true);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    const RunSize& size = Size();
    for (auto _ : state) {
        for (long i = 0; i < size.warmupReads; ++i) ws.ReadCard(buffer.data());
        ws.TakeLoadCounts();  // only the measured reads count
        Workstation::LoadCounts counts;
        auto tally = [&ws, &counts] {
            Workstation::LoadCounts part = ws.TakeLoadCounts();
            counts.loads += part.loads;
            counts.frees += part.frees;
        };
        long failed = 0;
        std::size_t before = ResidentBytes();
        for (long i = 0; i < size.memoryReads; ++i) {
            failed += ws.ReadCard(buffer.data()) != 0;
            if (i % 10000 == 9999) tally();  // keeps the driver's log small
        }
        std::size_t after = ResidentBytes();
        tally();
        double growthKiB = (static_cast<double>(after) - static_cast<double>(before)) / 1024;
        std::string reads = std::to_string(size.memoryReads) + " reads";
        SetBoundRow("5 resident growth, " + reads, growthKiB < 0 ? 0 : growthKiB,
                    kResidentGrowthLimitKiB, "KiB", "RSS before: " + std::to_string(before / 1024) + " KiB");
        bool balanced = counts.loads == size.memoryReads && counts.frees == size.memoryReads &&
                        !LibraryIsLoaded(ws.driverPath().c_str()) && failed == 0;
        SetTextRow("5 driver loads / frees, " + reads,
                   std::to_string(counts.loads) + " / " + std::to_string(counts.frees),
                   std::to_string(size.memoryReads) + " reads", "all freed, none left", balanced);
    }
    ws.SetDriverAnswers(0);
}
BENCHMARK(BM_MemoryAndHandles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvar::bench
