// tolvar_bench: the benchmark figures, side by side in one run, written as
// table rows. Besides Google Benchmark's own flags it takes:
//   --quick             every figure once, briefly (CI)
//   --rows=FILE         append the table rows there (default: standard error)
//   --stall-seconds=N   receive time-out for the silent-service figure
// and two modes that bench/run runs under valgrind:
//   --count-reads=floor|library [--reads=N]  N reads of one side, inside
//                       tolvar_bench_counted_reads (callgrind's toggle)
//   --leak-reads=N      N mixed reads, direct and HSM-assisted
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/options.h"
#include "bench/os.h"
#include "bench/shared.h"
#include "tolvar_reader.h"

namespace {

using tolvar::bench::SharedWorkstation;
using tolvar::bench::Size;

constexpr int kHsmReadResult = -2201;  // a driver answer that calls for the HSM-assisted read

bool TakeFlag(const std::string& arg, const char* name, std::string& value) {
    std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) != 0) return false;
    value = arg.substr(prefix.size());
    return true;
}

int WarmedUp(std::vector<char>& buffer) {
    int code = SharedWorkstation().ReadCard(buffer.data());
    code |= tolvar::bench::BareDriverRead(SharedWorkstation().driverPath().c_str());
    return code;
}

// N reads of one side; the only function callgrind collects in.
extern "C" __attribute__((noinline)) int tolvar_bench_counted_reads(bool library, long reads,
                                                                    char* buffer) {
    int failed = 0;
    const char* driver = SharedWorkstation().driverPath().c_str();
    for (long i = 0; i < reads; ++i)
        failed += (library ? SharedWorkstation().ReadCard(buffer) : tolvar::bench::BareDriverRead(driver)) != 0;
    return failed;
}

int CountReads(const std::string& side) {
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    if (WarmedUp(buffer) != 0) return 2;
    int failed = tolvar_bench_counted_reads(side == "library", Size().countedReads, buffer.data());
    std::fprintf(stderr, "%ld %s reads, %d failed\n", Size().countedReads, side.c_str(), failed);
    return failed ? 1 : 0;
}

// Alternates direct reads and HSM-assisted reads (when the simulated service
// runs); every one must succeed.
int LeakReads(long reads) {
    tolvar::bench::Workstation& ws = SharedWorkstation();
    int port = tolvar::bench::SharedHsmServicePort();
    ws.WriteConfig("1", port);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    long failed = 0, assisted = 0;
    for (long i = 0; i < reads; ++i) {
        bool viaHsm = port != 0 && i % 2 == 1;
        ws.SetDriverAnswers(viaHsm ? kHsmReadResult : 0);
        failed += ws.ReadCard(buffer.data()) != 0;
        assisted += viaHsm;
    }
    std::fprintf(stderr, "mixed reads: %ld direct, %ld HSM-assisted, %ld failed\n", reads - assisted,
                 assisted, failed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    std::string rowsFile, countSide, value;
    long leakReads = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") {
            tolvar::bench::RunSize& size = Size();
            size.quick = true;
            size.memoryReads = 2000;
            size.warmupReads = 100;
            size.stallSeconds = 1;
        } else if (TakeFlag(arg, "--rows", value)) {
            rowsFile = value;
        } else if (TakeFlag(arg, "--stall-seconds", value)) {
            Size().stallSeconds = std::atoi(value.c_str());
        } else if (TakeFlag(arg, "--count-reads", value)) {
            countSide = value;
        } else if (TakeFlag(arg, "--reads", value)) {
            Size().countedReads = std::atol(value.c_str());
        } else if (TakeFlag(arg, "--leak-reads", value)) {
            leakReads = std::atol(value.c_str());
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!countSide.empty()) return CountReads(countSide);
    if (leakReads > 0) return LeakReads(leakReads);

    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::FILE* out = rowsFile.empty() ? stderr : std::fopen(rowsFile.c_str(), "a");
    if (!out) return 2;
    tolvar::bench::WriteRows(out);
    if (out != stderr) std::fclose(out);
    return 0;
}
