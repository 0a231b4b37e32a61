// What reading an answer body of the largest size the HTTP client accepts
// costs, in time and in heap at its peak:
//  - a real transcription answer whose text fills the cap (the reference);
//  - the same number of bytes of "[" (nesting that no answer has), read as
//    a transcription, a token and a vocabulary answer;
//  - the same number of bytes of empty objects in one array, read as a
//    vocabulary answer (each object is a value the reader builds).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "commands/vocab_terms.h"
#include "config/strict_json.h"
#include "real_times.h"
#include "transcribe/answer.h"
#include "transcribe/http.h"

namespace {

// The heap in use and its peak, counted at every operator new and delete
// of this program (the JSON reader allocates through them).
std::atomic<std::size_t> g_heap_bytes{0};
std::atomic<std::size_t> g_heap_peak{0};

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t now = g_heap_bytes.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    std::size_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

// The compiler cannot tell that this operator new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    if (block == nullptr) return;
    g_heap_bytes.fetch_sub(malloc_usable_size(block));
    std::free(block);
}
#pragma GCC diagnostic pop

void operator delete(void* block, std::size_t /*size*/) noexcept {
    operator delete(block);
}

namespace {

const std::string& nested_body() {
    static const std::string body(murmo::kHttpMaxBodyBytes, '[');
    return body;
}

const std::string& wide_body() {
    static const std::string body = [] {
        std::string text = "[{}";
        while (text.size() + 4 <= murmo::kHttpMaxBodyBytes) text += ",{}";
        return text + "]";
    }();
    return body;
}

const std::string& real_answer_body() {
    static const std::string body = [] {
        const std::string framing =
            R"({"raw_text":"","final_text":"","duration_ms":812,"whisper_only":false})";
        const std::string text((murmo::kHttpMaxBodyBytes - framing.size()) / 2, 'a');
        return R"({"raw_text":")" + text + R"(","final_text":")" + text +
               R"(","duration_ms":812,"whisper_only":false})";
    }();
    return body;
}

// Runs `read` once per iteration and reports the heap's peak above where it
// stood before, in MiB.
template <typename Read>
void measure(benchmark::State& state, const std::string& body, Read read) {
    std::size_t peak_above = 0;
    for (auto _ : state) {
        const std::size_t before = g_heap_bytes.load();
        g_heap_peak.store(before);
        benchmark::DoNotOptimize(read(body));
        const std::size_t peak = g_heap_peak.load() - before;
        if (peak > peak_above) peak_above = peak;
    }
    state.counters["heap_peak_MiB"] = static_cast<double>(peak_above) / (1024.0 * 1024.0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_RealTranscriptionAnswerAtTheCap(benchmark::State& state) {
    measure(state, real_answer_body(), [](const std::string& body) {
        const auto result = murmo::decode_transcription_result(body);
        if (!result) std::abort();
        return result->final_text.size();
    });
}
BENCHMARK(BM_RealTranscriptionAnswerAtTheCap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NestedTranscriptionAnswer(benchmark::State& state) {
    measure(state, nested_body(),
            [](const std::string& body) { return murmo::decode_transcription_result(body).has_value(); });
}
BENCHMARK(BM_NestedTranscriptionAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NestedTokenAnswer(benchmark::State& state) {
    // As the token exchange reads its answer.
    measure(state, nested_body(), [](const std::string& body) {
        return murmo::parse_strict_json(body, {.repeated = murmo::RepeatedMembers::Allowed}).has_value();
    });
}
BENCHMARK(BM_NestedTokenAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NestedVocabularyAnswer(benchmark::State& state) {
    measure(state, nested_body(),
            [](const std::string& body) { return murmo::commands::decode_vocab_terms(body).has_value(); });
}
BENCHMARK(BM_NestedVocabularyAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WideVocabularyAnswer(benchmark::State& state) {
    measure(state, wide_body(),
            [](const std::string& body) { return murmo::commands::decode_vocab_terms(body).has_value(); });
}
BENCHMARK(BM_WideVocabularyAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const std::optional<murmo::bench::RealTimes> times = murmo::bench::run_benchmarks(argc, argv);
    if (!times) return 1;
    const auto reference = times->find("BM_RealTranscriptionAnswerAtTheCap");
    for (const char* name : {"BM_NestedTranscriptionAnswer", "BM_WideVocabularyAnswer"}) {
        const auto measured = times->find(name);
        if (reference != times->end() && measured != times->end()) {
            std::printf("%s / real answer of the same size, time: %.3f\n", name,
                        measured->second / reference->second);
        }
    }
    return 0;
}
