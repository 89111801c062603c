// The figures the benchmarks measure, collected across every run of a
// benchmark and printed as the rows of one table: figure, measured, floor,
// ratio, target, verdict (tab-separated, for bench/run to lay out).
#pragma once

#include <cstdio>
#include <string>

namespace tolvar::bench {

// A figure that is a ratio of our time to the floor's, both measured in the
// same iteration. Samples gather over every run of the benchmark: the ratio
// is the median of the iterations' ratios and the times shown are the medians
// of each side, so that a moment the shared machine took from one side does
// not move the figure. A target of 0 makes a row for comparison, without one.
void AddRatioSample(const std::string& figure, double oursSeconds, double floorSeconds,
                    double targetRatio);

// A figure with a bound of its own (a time, a size, a count): the row is
// replaced on every call; the worst measured value of all calls is kept.
void SetBoundRow(const std::string& figure, double measured, double bound, const std::string& unit,
                 const std::string& basis);

// A row given in full, for figures that are not a number against a bound.
void SetTextRow(const std::string& figure, const std::string& measured, const std::string& floor,
                const std::string& target, bool pass);

// Writes the rows in the order the figures were first seen.
void WriteRows(std::FILE* out);

}  // namespace tolvar::bench
