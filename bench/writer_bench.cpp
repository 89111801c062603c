// Figure 2: our writer against jsoncpp's own compact writer, on the same full
// success document. The uncommon-character list is held in memory here;
// reading it from its file is part of figure 1.
#include <benchmark/benchmark.h>

#include <chrono>

#include <json/writer.h>

#include "bench/figures.h"
#include "bench/shared.h"
#include "bench/workstation.h"
#include "drivers/record_decoding.h"
#include "flow/result_codes.h"
#include "flow/result_document.h"
#include "json/fast_writer.h"
#include "json/uncommon_characters.h"

namespace tolvar::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kWriterTarget = 0.5;
// Writes per timed batch: one write is about a microsecond, so a batch keeps
// the clock's own cost out of the figure.
constexpr int kBatch = 32;

std::string JsoncppCompact(const Json::Value& document) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::FastWriter writer;  // jsoncpp's compact writer, deprecated but still its fastest
#pragma GCC diagnostic pop
    return writer.write(document);
}

void BM_Writer(benchmark::State& state) {
    const Json::Value document = FullSuccessDocument();
    const json::UncommonCharacterList list = json::SplitUncommonCharacterList(kUncommonListGbk);
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(json::WriteDocumentText(document, list));
        Clock::time_point middle = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(JsoncppCompact(document));
        Clock::time_point end = Clock::now();
        AddRatioSample("2 writer vs jsoncpp FastWriter",
                       std::chrono::duration<double>(middle - start).count() / kBatch,
                       std::chrono::duration<double>(end - middle).count() / kBatch, kWriterTarget);
    }
}
BENCHMARK(BM_Writer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvar::bench
