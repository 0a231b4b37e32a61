// What a log call costs: a disabled record must cost no more than the level
// comparison, next to an empty loop body; an enabled record is formatted and
// appended to a real file.
#include "logging/logging.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "real_times.h"

namespace {

namespace fs = std::filesystem;
using murmo::logging::ColourChoice;
using murmo::logging::LogSettings;

const fs::path kBenchLog =
    fs::temp_directory_path() / ("murmo-bench-" + std::to_string(getpid())) / "ulk.log";

void BM_EmptyLoop(benchmark::State& state) {
    int value = 42;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledDebugRecord(benchmark::State& state) {
    murmo::logging::init_logging_with(LogSettings{"info", ColourChoice::Never, kBenchLog});
    int value = 42;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        LOG_DEBUG(murmo::logging::kAudio, "amostras {} nível {:.3f}", value, 0.5);
    }
}
BENCHMARK(BM_DisabledDebugRecord);

void BM_EnabledRecordToFile(benchmark::State& state) {
    murmo::logging::init_logging_with(LogSettings{"info", ColourChoice::Never, kBenchLog});
    int value = 42;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        LOG_INFO(murmo::logging::kAudio, "amostras {} nível {:.3f}", value, 0.5);
    }
}
BENCHMARK(BM_EnabledRecordToFile);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
}  // namespace

int main(int argc, char** argv) {
    std::optional<murmo::bench::RealTimes> times = murmo::bench::run_benchmarks(argc, argv);
    if (!times) return 1;
    murmo::logging::init_logging_with(LogSettings{"off", ColourChoice::Never, std::nullopt});
    fs::remove_all(kBenchLog.parent_path());

    auto& nanos = *times;
    if (nanos.contains("BM_EmptyLoop") && nanos.contains("BM_DisabledDebugRecord") &&
        nanos.contains("BM_EnabledRecordToFile")) {
        double baseline = nanos["BM_EmptyLoop"];
        std::printf("disabled record / baseline: %.2f\n", nanos["BM_DisabledDebugRecord"] / baseline);
        std::printf("enabled record to file / baseline: %.0f (%.0f ns per record)\n",
                    nanos["BM_EnabledRecordToFile"] / baseline, nanos["BM_EnabledRecordToFile"]);
    }
    return 0;
}
