#pragma once
// Runs the benchmarks the command line names, printed as usual, and gives
// each one's real time per iteration by name, for the ratios a benchmark
// prints after them.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmo::bench {

using RealTimes = std::map<std::string, double>;

class RealTimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.iterations > 0 && !run.error_occurred)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    RealTimes times;
};

// None when an argument is not understood (it has been reported).
inline std::optional<RealTimes> run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
    RealTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return std::move(reporter.times);
}

}  // namespace murmo::bench
