// tolvar_bench: the benchmark figures, side by side in one run, written as
// table rows. Besides Google Benchmark's own flags it takes:
//   --quick             every figure once, briefly (CI)
//   --rows=FILE         append the table rows there (default: standard error)
//   --stall-seconds=N   receive time-out for the silent-service figure
// and two modes that bench/run runs under valgrind:
//   --count-reads=SIDE [--reads=N]  N runs of one side, inside
//                       tolvar_bench_counted_reads (callgrind's toggle):
//                       library, floor (the full floor), driver (the
//                       driver-only floor), document (building, writing and
//                       destroying the read's document alone), load or
//                       load-floor (loading and unloading the library or the
//                       minimal one)
//   --leak-reads=N      N mixed reads, direct and HSM-assisted
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/figures.h"
#include "bench/options.h"
#include "bench/os.h"
#include "bench/shared.h"
#include "json/fast_writer.h"
#include "json/uncommon_characters.h"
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

enum class Side { Library, FullFloor, DriverFloor, Document, Load, LoadFloor, Unknown };

Side SideNamed(const std::string& name) {
    static const std::pair<const char*, Side> kSides[] = {
        {"library", Side::Library}, {"floor", Side::FullFloor}, {"driver", Side::DriverFloor},
        {"document", Side::Document}, {"load", Side::Load}, {"load-floor", Side::LoadFloor}};
    for (const auto& [text, side] : kSides)
        if (name == text) return side;
    return Side::Unknown;
}

// What one counted run of a side needs, set up before counting starts.
struct Counted {
    Side side;
    char* buffer;
    tolvar::bench::DirectReadJob job;
};

int RunOnce(const Counted& c) {
    using namespace tolvar::bench;
    switch (c.side) {
        case Side::Library: return SharedWorkstation().ReadCard(c.buffer);
        case Side::FullFloor: return FullDirectReadFloor(c.job, c.buffer);
        case Side::DriverFloor: return BareDriverRead(c.job.driverPath);
        case Side::Document: {
            // What the read's own code and jsoncpp cost for the document,
            // with the list already in memory: the least share of ours.
            static const tolvar::json::UncommonCharacterList list =
                tolvar::json::SplitUncommonCharacterList(kUncommonListGbk);
            return tolvar::json::WriteDocumentText(FullSuccessDocument(), list).empty();
        }
        case Side::Load: return !LoadAndUnload(SharedWorkstation().spareLibraryPath().c_str());
        case Side::LoadFloor: return !LoadAndUnload(TOLVAR_MINIMAL_LIBRARY_PATH);
        case Side::Unknown: break;
    }
    return 1;
}

// N runs of one side; the only function callgrind collects in.
extern "C" __attribute__((noinline)) int tolvar_bench_counted_reads(const Counted* counted, long reads) {
    int failed = 0;
    for (long i = 0; i < reads; ++i) failed += RunOnce(*counted) != 0;
    return failed;
}

// The direct read with the instant driver, as figure 1 times it; one run of
// the side first, so that only warm runs are counted.
int CountReads(const std::string& sideName) {
    tolvar::bench::Workstation& ws = SharedWorkstation();
    ws.UseDriver(tolvar::bench::Workstation::Driver::Instant);
    std::vector<char> buffer(TOLVAR_READER_MIN_BUFFER_SIZE);
    if (ws.ReadCard(buffer.data()) != 0) return 2;
    const std::string document(buffer.data(), std::strlen(buffer.data()) + 1);
    Counted counted{SideNamed(sideName), buffer.data(), tolvar::bench::StagedDirectReadJob(document)};
    if (counted.side == Side::Unknown || RunOnce(counted) != 0) return 2;
    int failed = tolvar_bench_counted_reads(&counted, Size().countedReads);
    std::fprintf(stderr, "%ld %s runs, %d failed\n", Size().countedReads, sideName.c_str(), failed);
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
