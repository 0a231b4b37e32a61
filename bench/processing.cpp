// What the processing of a recording adds to a dictation: from the hand-over
// of a 10 s recording (16 kHz mono WAV, 320 KB) to the moment the paste would
// press Ctrl+V, with a transcription that answers at once and the fixed
// 60 ms focus pause set to zero. Everything else is the real thing: the log
// file, the events (to a sink that only records), the last text and the
// weekly usage file rewritten on disk. Goal: a median under 10 ms.
#include "hotkey/processing.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "lib/app_state.h"
#include "logging/logging.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kTenSecondsOfSamples = size_t{16000} * 10;
constexpr double kGoalMs = 10.0;
constexpr int kRepetitions = 15;

const fs::path kHome = fs::temp_directory_path() / ("murmo-bench-processing-" + std::to_string(getpid()));

murmo::RecordingResult ten_second_recording() {
    std::vector<float> samples(kTenSecondsOfSamples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 64 < 32) ? 0.25f : -0.25f;
    return murmo::RecordingResult{
        .wav = murmo::encode_wav(samples), .duration_ms = 10000, .peak_level = 0.25f, .vad_trimmed = false};
}

void BM_HandOverToPaste(benchmark::State& state) {
    fs::create_directories(kHome);
    setenv("HOME", kHome.c_str(), 1);
    murmo::logging::init_logging_with({"info", murmo::logging::ColourChoice::Never, kHome / "ulk.log"});
    murmo::shell::set_event_sink([](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
    murmo::shell::manage(std::make_shared<murmo::AppState>());
    auto config = std::make_shared<murmo::AppConfig>();
    config->supabase_url = "https://projeto.example";
    config->anon_key = "anon";
    config->user_jwt = "jwt";
    murmo::shell::manage(config);

    const murmo::RecordingResult recording = ten_second_recording();
    Clock::time_point paste_starts;
    murmo::ProcessingSteps steps = murmo::default_processing_steps();
    steps.transcribe = [](const murmo::Endpoint&,
                          std::vector<uint8_t> wav) -> murmo::Result<murmo::TranscriptionResult> {
        benchmark::DoNotOptimize(wav.data());
        return murmo::TranscriptionResult{.raw_text = "olá mundo isto é um ditado de teste",
                                          .final_text = "Olá, mundo: isto é um ditado de teste.",
                                          .duration_ms = 900,
                                          .whisper_only = false};
    };
    steps.restore_focus = [] {};
    steps.is_text_field = [] { return true; };
    steps.paste = [&paste_starts](const murmo::PasteTurn&, std::string_view) -> murmo::Result<void> {
        paste_starts = Clock::now();
        return {};
    };
    steps.focus_settle_delay = std::chrono::milliseconds(0);

    for (auto _ : state) {
        murmo::RecordingResult handed_over = recording;
        const Clock::time_point start = Clock::now();
        murmo::process_recording_with(std::move(handed_over), steps);
        state.SetIterationTime(std::chrono::duration<double>(paste_starts - start).count());
    }
    state.counters["wav_bytes"] = static_cast<double>(recording.wav.size());
}
BENCHMARK(BM_HandOverToPaste)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// Keeps the median of the repetitions for the goal line printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median_ms = run.GetAdjustedRealTime();
            }
        }
    }
    double median_ms = -1;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    murmo::shell::set_event_sink(nullptr);
    murmo::logging::init_logging_with({"off", murmo::logging::ColourChoice::Never, std::nullopt});
    fs::remove_all(kHome);
    if (reporter.median_ms >= 0) {
        std::printf("hand-over to paste, median: %.3f ms (goal: under %.0f ms)\n", reporter.median_ms,
                    kGoalMs);
    }
    return 0;
}
