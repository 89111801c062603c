// Figure 1, the direct read against the least work any direct read needs, and
// figure 5, what 100,000 direct reads leave behind in the process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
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

constexpr double kDirectReadTarget = 1.20;
constexpr double kForComparison = 0;
constexpr double kResidentGrowthLimitKiB = 64;
constexpr char kFullFloorFigure[] = "1 direct read vs full floor (time)";
constexpr char kDriverFloorFigure[] = "1 direct read vs driver only (time)";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Our read and its two floors in the same iteration: the full floor (the
// whole job with plain system calls) and the driver's part alone.
void BM_DirectRead(benchmark::State& state) {
    Workstation& ws = SharedWorkstation();
    ws.WriteConfig("0");
    ws.UseDriver(Workstation::Driver::Instant);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    std::vector<char> floorBuffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    if (ws.ReadCard(buffer.data()) != 0 || BareDriverRead(ws.driverPath().c_str()) != 0) {
        state.SkipWithError("the staged direct read does not succeed");
        ws.UseDriver(Workstation::Driver::Simulated);
        return;
    }
    const std::string document(buffer.data(), std::strlen(buffer.data()) + 1);
    const DirectReadJob job = StagedDirectReadJob(document);
    int first = 0;
    for (auto _ : state) {
        // Rotate the order so that no side always runs on another's warm
        // caches.
        Clock::duration took[3]{};
        for (int turn = 0; turn < 3; ++turn) {
            int side = (first + turn) % 3;
            Clock::time_point start = Clock::now();
            if (side == 0) benchmark::DoNotOptimize(ws.ReadCard(buffer.data()));
            else if (side == 1) benchmark::DoNotOptimize(FullDirectReadFloor(job, floorBuffer.data()));
            else benchmark::DoNotOptimize(BareDriverRead(job.driverPath));
            took[side] = Clock::now() - start;
        }
        first = (first + 1) % 3;
        AddRatioSample(kFullFloorFigure, Seconds(took[0]), Seconds(took[1]), kDirectReadTarget);
        AddRatioSample(kDriverFloorFigure, Seconds(took[0]), Seconds(took[2]), kForComparison);
    }
    ws.UseDriver(Workstation::Driver::Simulated);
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
