// What the warm-up costs and what it buys, against the fake backend on
// 127.0.0.1, through the real shared client.
//  - spawn_warm_up on the calling thread (the hotkey receiver's, in the middle
//    of starting a recording): a state lookup, two copies and a hand-over to
//    the client's worker. Goal: a median under 50 µs.
//  - A warm-up at the chord press and the transcription at its release: the
//    counter "connections" must equal the number of dictations' first
//    contact, 1, the warm-up's connection serving the transcription.
#include "warmup/warmup.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/fake_backend/fake_backend.h"
#include "audio/wav.h"
#include "config/app_config.h"
#include "logging/logging.h"
#include "shell/shell.h"
#include "transcribe/shared_http.h"
#include "transcribe/transcribe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using murmo::testing::FakeBackend;

constexpr const char* kJwt = "bench-jwt";
constexpr const char* kAnonKey = "bench-anon-key";
constexpr double kGoalUs = 50.0;
constexpr int kSpawns = 1000;
// Lets each warm-up finish before the next, as chord presses do.
constexpr auto kPauseBetweenSpawns = std::chrono::milliseconds(2);
constexpr std::size_t kTwoSecondsOfSamples = 16000 * 2;
constexpr std::string_view kWarmLine = "Edge Function pre-aquecida ✓";

const fs::path kLog = fs::temp_directory_path() / ("murmo-bench-warmup-" + std::to_string(getpid()) + ".log");
double g_median_us = -1;
double g_connections = -1;

fs::path source_dir() {
    if (const char* from_env = std::getenv("MURMO_SOURCE_DIR")) return from_env;
    return fs::path(__FILE__).parent_path().parent_path();
}

std::unique_ptr<FakeBackend> signed_in_backend() {
    auto backend = std::make_unique<FakeBackend>(source_dir());
    backend->configure({{"jwt", kJwt}, {"anon_key", kAnonKey}});
    murmo::shell::manage(std::shared_ptr<murmo::AppConfig>(murmo::make_app_config(
        murmo::MurmoConfigFile{murmo::SupabaseSection{backend->base_url(), kAnonKey}}, std::nullopt)));
    murmo::shell::try_state<murmo::AppConfig>()->user_jwt = kJwt;
    return backend;
}

std::size_t warm_lines_logged() {
    std::ifstream in(kLog);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    for (auto at = text.find(kWarmLine); at != std::string::npos; at = text.find(kWarmLine, at + 1)) ++count;
    return count;
}

void BM_SpawnWarmUp(benchmark::State& state) {
    const std::unique_ptr<FakeBackend> backend = signed_in_backend();
    murmo::shared_http();  // built once per process, by whichever user comes first
    std::vector<double> samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        murmo::spawn_warm_up();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e6);
        std::this_thread::sleep_for(kPauseBetweenSpawns);
    }
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2),
                     samples.end());
    g_median_us = samples[samples.size() / 2];
    state.counters["median_us"] = g_median_us;
}
BENCHMARK(BM_SpawnWarmUp)->UseManualTime()->Iterations(kSpawns)->Unit(benchmark::kMicrosecond);

void BM_WarmUpThenTranscription(benchmark::State& state) {
    const std::unique_ptr<FakeBackend> backend = signed_in_backend();
    std::vector<float> samples(kTwoSecondsOfSamples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 100.0f - 0.5f;
    const std::vector<uint8_t> wav = murmo::encode_wav(samples);
    const murmo::Endpoint endpoint{backend->url("/functions/v1/transcribe"), kAnonKey, kJwt};
    for (auto _ : state) {
        const std::size_t before = warm_lines_logged();
        murmo::spawn_warm_up();
        // The chord is held while the warm-up runs.
        while (warm_lines_logged() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        murmo::Result<murmo::TranscriptionResult> result = murmo::transcribe_blocking(endpoint, wav);
        if (!result.ok()) state.SkipWithError(result.error().c_str());
    }
    g_connections = backend->stats()["connections"].get<double>();
    state.counters["connections"] = g_connections;
}
BENCHMARK(BM_WarmUpThenTranscription)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    murmo::logging::init_logging_with({"info", murmo::logging::ColourChoice::Never, kLog});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    murmo::logging::init_logging_with({"off", murmo::logging::ColourChoice::Never, std::nullopt});
    fs::remove(kLog);
    if (g_median_us >= 0) {
        std::printf("spawn_warm_up on the calling thread, median: %.1f µs (goal: under %.0f µs)\n",
                    g_median_us, kGoalUs);
    }
    if (g_connections >= 0) {
        std::printf("warm-ups followed by transcriptions used %.0f TCP connection(s) (goal: 1)\n",
                    g_connections);
    }
    return 0;
}
