// The keyboard hook's work per key event of the desktop: the recogniser
// deciding, with its messages posted on the real channel (drained between
// rounds, outside the timing).
#include "win_hook/chord.h"

#include <benchmark/benchmark.h>

#include <memory>

#include "win_hook/hook_channel.h"

namespace murmo {
namespace {

HookChannel* g_channel = nullptr;
void post(const HookEvent& event) {
    (void)hook_channel_send(*g_channel, event);
}

void drain(HookChannel& channel) {
    channel.head.store(channel.tail.load());
}

// A whole chord (Ctrl down, Shift down, Shift up, Ctrl up): four events,
// five messages.
void BM_ChordGesture(benchmark::State& state) {
    auto channel = std::make_unique<HookChannel>();
    g_channel = channel.get();
    ChordState chord;
    uint32_t time = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard_hook_proc(chord, {kVkLControl, true, false, false, time}, post));
        benchmark::DoNotOptimize(keyboard_hook_proc(chord, {kVkLShift, true, false, false, time + 1}, post));
        benchmark::DoNotOptimize(
            keyboard_hook_proc(chord, {kVkLShift, false, false, false, time + 1000}, post));
        benchmark::DoNotOptimize(
            keyboard_hook_proc(chord, {kVkLControl, false, false, false, time + 1001}, post));
        time += 5000;
        state.PauseTiming();
        drain(*channel);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ChordGesture);

// Ordinary typing: keys that play no part.
void BM_OtherKey(benchmark::State& state) {
    auto channel = std::make_unique<HookChannel>();
    g_channel = channel.get();
    ChordState chord;
    uint32_t time = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard_hook_proc(chord, {kVkOther, true, false, false, ++time}, post));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OtherKey);

}  // namespace
}  // namespace murmo

BENCHMARK_MAIN();
