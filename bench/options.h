// How big a run is: the full run of bench/run, or the quick one that CI uses
// so that the benchmarks cannot rot (every figure once, briefly).
#pragma once

namespace tolvar::bench {

struct RunSize {
    bool quick = false;
    long memoryReads = 100000;   // direct reads whose resident growth is measured
    long warmupReads = 1000;     // before the resident size is first taken
    long leakReads = 1000;       // mixed reads under valgrind's leak check
    long countedReads = 200;     // reads whose instructions callgrind counts
    int stallSeconds = 0;        // the silent service's receive time-out; 0: the library's
};

RunSize& Size();

}  // namespace tolvar::bench
