// What a transcription request costs, against the fake backend on 127.0.0.1.
//  (A warm-up followed by the transcription on one connection: bench/warmup.cpp.)
//  - One transcription of a 10 s recording (320 KB of WAV) next to a bare
//    OPTIONS request on the same kept-alive connection as reference.
#include "transcribe/transcribe.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "../tests/fake_backend/fake_backend.h"
#include "audio/wav.h"
#include "transcribe/shared_http.h"

namespace {

namespace fs = std::filesystem;
using murmo::testing::FakeBackend;

// Both values go into the backend's configuration and into the requests, so the two sides agree on
// them.
constexpr const char* kJwt = "bench-jwt";
constexpr const char* kAnonKey = "bench-anon-key";
constexpr std::size_t kTenSecondsOfSamples = 16000 * 10;

// MURMO_SOURCE_DIR wins when it is set. Otherwise the path the compiler recorded loses its file
// name and its folder: /work/bench/transcribe.cpp gives /work.
fs::path source_dir() {
    if (const char* from_env = std::getenv("MURMO_SOURCE_DIR")) return from_env;
    return fs::path(__FILE__).parent_path().parent_path();
}

std::unique_ptr<FakeBackend> start_backend() {
    auto backend = std::make_unique<FakeBackend>(source_dir());
    backend->configure({{"jwt", kJwt}, {"anon_key", kAnonKey}});
    return backend;
}

// Encoded on the first call and kept for the life of the process, so later calls only hand out a
// reference.
const std::vector<uint8_t>& ten_second_wav() {
    static const std::vector<uint8_t> wav = [] {
        std::vector<float> samples(kTenSecondsOfSamples);
        // A sawtooth with a period of 100 samples: i = 0 gives -0.5, i = 99 gives 0.49 and i = 100
        // is back at -0.5.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(i % 100) / 100.0f - 0.5f;
        return murmo::encode_wav(samples);
    }();
    return wav;
}

murmo::HttpRequest warm_up_request(const FakeBackend& backend) {
    return {"OPTIONS", backend.url("/functions/v1/transcribe"), {{"apikey", kAnonKey}}, {}, {}};
}

// The backend starts before the loop, so its start-up is not timed. The library may call this
// function more than once to settle the iteration count, and each call gets its own backend.
void BM_BareRequestReference(benchmark::State& state) {
    const std::unique_ptr<FakeBackend> backend = start_backend();
    const murmo::HttpRequest request = warm_up_request(*backend);
    for (auto _ : state) {
        const murmo::HttpOutcome outcome = murmo::send_request(murmo::shared_http(), request);
        if (!outcome.answer) state.SkipWithError("no answer");
    }
}
// Real time, because the calling thread mostly waits for the network and its CPU time would leave
// that wait out.
BENCHMARK(BM_BareRequestReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TranscriptionOfTenSeconds(benchmark::State& state) {
    const std::unique_ptr<FakeBackend> backend = start_backend();
    const murmo::Endpoint endpoint{backend->url("/functions/v1/transcribe"), kAnonKey, kJwt};
    for (auto _ : state) {
        murmo::Result<murmo::TranscriptionResult> result =
            murmo::transcribe_blocking(endpoint, ten_second_wav());
        if (!result.ok()) state.SkipWithError(result.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ten_second_wav().size()));
    // Read after the loop, so the query stays outside the timing.
    state.counters["connections"] = backend->stats()["connections"].get<double>();
}
BENCHMARK(BM_TranscriptionOfTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
