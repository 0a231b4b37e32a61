// What the processing of a recording adds to a dictation, through the real
// steps on the test desktop (scripts/test-desktop.sh): from the hand-over
// that follows "hotkey:record-stop" to the Ctrl+V reaching the X server, less
// the fixed waits (the focus settle after the give-back and the pause after
// the clipboard write). The transcription answers at once; everything else is
// the program's own: the log file, the events (to a sink that only records),
// the last text, the weekly usage file on the disk, the focus give-back, the
// text-field test over AT-SPI, the clipboard saved and written, and the keys
// typed through XTest into a GTK entry of another process.
// The clipboard is read while the focus settles and the text-field test runs
// in the pause before the keys: each counts only where it outlasts its wait.
// Goal: a median under 5 ms. Each step's own median follows, and the usage
// write that comes after the paste. Last, with a button focused in place of
// the entry: the time from the answer to "paste:error", which brings the
// rescue popup.
#include "hotkey/processing.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "base/threads.h"
#include "config/app_state.h"
#include "hotkey/paste.h"
#include "integration/harness.h"
#include "logging/logging.h"
#include "platform/clipboard.h"
#include "platform/keyboard_hook.h"
#include "platform/keys.h"
#include "platform/window_system.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "win_hook/focus.h"

namespace {

using murmo::test::ProcessGuard;
using murmo::test::TestHome;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr size_t kTenSecondsOfSamples = size_t{16000} * 10;
constexpr double kGoalMs = 5.0;
constexpr int kRepetitions = 15;
// The paste's own pauses between the clipboard write and the keys, and
// after the keys before the clipboard goes back.
constexpr auto kBeforeKeys = std::chrono::milliseconds(50);
constexpr auto kAfterKeys = std::chrono::milliseconds(150);
constexpr auto kKeysTimeout = std::chrono::seconds(2);
constexpr auto kDesktopTimeout = std::chrono::seconds(5);
constexpr const char* kText = "Olá, mundo: isto é um ditado de teste.";
constexpr const char* kEarlierClipboard = "copiado antes";

// The Ctrl+V as the X server saw it: the first key our simulator pressed
// while its Control was down.
std::atomic<bool> g_control_down{false};
std::atomic<Clock::rep> g_paste_key_at{0};

void on_desktop_key(const murmo::DesktopKeyEvent& key) {
    if (!key.injected) return;
    if (key.key == murmo::DesktopKey::LeftControl) {
        g_control_down = key.down;
    } else if (key.key == murmo::DesktopKey::Other && key.down && g_control_down) {
        Clock::rep none = 0;
        g_paste_key_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    }
}

struct StepTimes {
    std::mutex lock;
    std::vector<double> restore_focus, text_field, usage, usage_write, paste_to_keys;
    Clock::time_point paste_started;

    void add(std::vector<double>& to, Clock::time_point since) {
        std::lock_guard guard(lock);
        to.push_back(Millis(Clock::now() - since).count());
    }
};

StepTimes g_steps;

// When the last "paste:error" went out.
std::atomic<Clock::rep> g_paste_error_at{0};

// The desktop that main sets up, for the benchmark that opens a window of its own.
ProcessGuard* g_guard = nullptr;
const TestHome* g_home = nullptr;

template <typename Step>
auto timed(std::vector<double>& into, Step step) {
    return [&into, step](auto&&... args) {
        const Clock::time_point start = Clock::now();
        if constexpr (std::is_void_v<decltype(step(args...))>) {
            step(args...);
            g_steps.add(into, start);
        } else {
            auto result = step(args...);
            g_steps.add(into, start);
            return result;
        }
    };
}

murmo::ProcessingSteps real_steps_but_the_backend() {
    murmo::ProcessingSteps steps = murmo::default_processing_steps();
    steps.transcribe = [](const murmo::Endpoint&,
                          std::vector<uint8_t> wav) -> murmo::Result<murmo::TranscriptionResult> {
        benchmark::DoNotOptimize(wav.data());
        return murmo::TranscriptionResult{
            .raw_text = "ola mundo isto e um ditado de teste", .final_text = kText, .duration_ms = 900};
    };
    return steps;
}

// The same, each step timed on its own.
murmo::ProcessingSteps timed_steps_but_the_backend() {
    murmo::ProcessingSteps steps = real_steps_but_the_backend();
    steps.restore_focus = timed(g_steps.restore_focus, steps.restore_focus);
    steps.is_text_field = timed(g_steps.text_field, steps.is_text_field);
    steps.record_usage = timed(g_steps.usage, steps.record_usage);
    if (steps.save_usage) steps.save_usage = timed(g_steps.usage_write, steps.save_usage);
    steps.paste = [paste = steps.paste](const murmo::PasteTurn& turn, std::string_view text,
                                        const murmo::BeforeKeys& before_keys) {
        g_steps.paste_started = Clock::now();
        return paste(turn, text, before_keys);
    };
    return steps;
}

murmo::RecordingResult ten_second_recording() {
    std::vector<float> samples(kTenSecondsOfSamples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 64 < 32) ? 0.25f : -0.25f;
    return murmo::RecordingResult{
        .wav = murmo::encode_wav(samples), .duration_ms = 10000, .peak_level = 0.25f, .vad_trimmed = false};
}

// As a user has it before a paste: something copied in another program.
// Not timed.
bool copy_in_another_program(benchmark::State& state) {
    state.PauseTiming();
    const bool copied = murmo::test::copy_elsewhere(kEarlierClipboard);
    state.ResumeTiming();
    if (!copied) state.SkipWithError("xclip could not take the clipboard");
    return copied;
}

void BM_RecordStopToPasteKey(benchmark::State& state) {
    const murmo::ProcessingSteps steps = timed_steps_but_the_backend();
    const murmo::RecordingResult recording = ten_second_recording();
    const auto fixed_waits = steps.focus_settle_delay + kBeforeKeys;
    for (auto _ : state) {
        if (!copy_in_another_program(state)) break;
        g_paste_key_at = 0;
        std::promise<void> done;
        const Clock::time_point start = Clock::now();
        // As at "hotkey:record-stop": a new thread takes the recording.
        murmo::spawn_thread("", [&, handed_over = recording]() mutable {
            murmo::process_recording_with(std::move(handed_over), steps);
            done.set_value();
        });
        done.get_future().wait();
        const auto deadline = Clock::now() + kKeysTimeout;
        while (g_paste_key_at == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (g_paste_key_at == 0) {
            state.SkipWithError("the Ctrl+V never reached the X server");
            break;
        }
        const Clock::time_point key_at{Clock::duration(g_paste_key_at.load())};
        g_steps.paste_to_keys.push_back(Millis(key_at - g_steps.paste_started - kBeforeKeys).count());
        state.SetIterationTime(std::chrono::duration<double>(key_at - start - fixed_waits).count());
    }
}
BENCHMARK(BM_RecordStopToPasteKey)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(kRepetitions);

// The layer's clipboard operations of the paste, alone: saving what another
// program holds, and taking the clipboard with the text.
void BM_ClipboardSaveFromAnotherProgram(benchmark::State& state) {
    for (auto _ : state) {
        if (!copy_in_another_program(state)) break;
        benchmark::DoNotOptimize(murmo::clipboard_read_text());
    }
}
BENCHMARK(BM_ClipboardSaveFromAnotherProgram)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

void BM_ClipboardWriteText(benchmark::State& state) {
    for (auto _ : state) {
        if (!copy_in_another_program(state)) break;
        benchmark::DoNotOptimize(murmo::clipboard_write_text(kText));
    }
}
BENCHMARK(BM_ClipboardWriteText)->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

// The paste's keys alone, as it sends them (into the test window), up to the
// Ctrl+V reaching the X server.
void BM_CtrlVKeys(benchmark::State& state) {
    for (auto _ : state) {
        g_paste_key_at = 0;
        const Clock::time_point start = Clock::now();
        {
            murmo::KeySimulator keys;
            (void)keys.key_release(murmo::NamedKey::Alt);
            (void)keys.release_held_modifiers();
            (void)keys.key_press(murmo::NamedKey::Control);
            (void)keys.key_click_char(U'v');
            (void)keys.key_release(murmo::NamedKey::Control);
        }
        const auto deadline = Clock::now() + kKeysTimeout;
        while (g_paste_key_at == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const Clock::time_point key_at{Clock::duration(g_paste_key_at.load())};
        state.SetIterationTime(std::chrono::duration<double>(key_at - start).count());
    }
}
BENCHMARK(BM_CtrlVKeys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

// The rescue popup's wait: what has the focus takes no typed text, so
// nothing will fetch the clipboard after the keys.
void BM_AnswerToRescuePopup(benchmark::State& state) {
    const std::optional<murmo::test::TestWindow> button =
        murmo::test::start_test_window(*g_guard, *g_home, {"--title", "Botões", "--widget", "button"});
    const auto pid = button ? static_cast<uint32_t>(button->process->pid) : 0;
    if (!button || !murmo::test::wait_until([&] { return murmo::focused_accessible(pid).has_value(); },
                                            kDesktopTimeout)) {
        state.SkipWithError("the button never appeared focused on the accessibility bus");
        return;
    }
    murmo::track_foreground_window();
    const murmo::ProcessingSteps steps = real_steps_but_the_backend();
    const murmo::RecordingResult recording = ten_second_recording();
    for (auto _ : state) {
        if (!copy_in_another_program(state)) break;
        g_paste_error_at = 0;
        const Clock::time_point answer = Clock::now();  // the backend answers at once
        murmo::process_recording_with(recording, steps);
        if (g_paste_error_at == 0) {
            state.SkipWithError("no \"paste:error\": the text-field test saw a text field");
            break;
        }
        const Clock::time_point popup{Clock::duration(g_paste_error_at.load())};
        state.SetIterationTime(std::chrono::duration<double>(popup - answer).count());
    }
}
BENCHMARK(BM_AnswerToRescuePopup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRepetitions);

// Keeps the median of the repetitions for the goal line printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median_ms = run.GetAdjustedRealTime();
            }
            if (run.run_name.function_name == "BM_AnswerToRescuePopup") {
                popup_ms = run.GetAdjustedRealTime();
            }
        }
    }
    double median_ms = -1;
    double popup_ms = -1;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The desktop's part: a GTK entry of another process, focused and known to
// the accessibility bus (so that the text-field test asks it, as it does in
// the program), and the key watch that sees the Ctrl+V arrive.
bool set_up_desktop(ProcessGuard& guard, const TestHome& home) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "no display: run through scripts/test-desktop.sh\n");
        return false;
    }
    // Listening first: a window shown before announces its focus to nobody.
    murmo::start_following_focus();
    if (!murmo::test::wait_until([] { return murmo::following_focus(); }, kDesktopTimeout)) {
        std::fprintf(stderr, "the accessibility bus was never reached\n");
        return false;
    }
    const std::optional<murmo::test::TestWindow> window =
        murmo::test::start_test_window(guard, home, {"--title", "Destino", "--widget", "entry"});
    if (!window) {
        std::fprintf(stderr, "the test window did not come up\n");
        return false;
    }
    const auto pid = static_cast<uint32_t>(window->process->pid);
    if (!murmo::test::wait_until([&] { return murmo::focused_accessible(pid).has_value(); },
                                 kDesktopTimeout)) {
        std::fprintf(stderr, "the entry never appeared focused on the accessibility bus\n");
        return false;
    }
    murmo::track_foreground_window();
    std::promise<void> watching;
    murmo::spawn_thread("", [&watching] {
        static std::promise<void>* installed = &watching;
        (void)murmo::watch_desktop_keys([] { installed->set_value(); }, on_desktop_key);
    });
    return watching.get_future().wait_for(kDesktopTimeout) == std::future_status::ready;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    double median_ms = -1;
    double popup_ms = -1;
    {
        TestHome home;
        setenv("HOME", home.root.c_str(), 1);
        ProcessGuard guard;
        if (!set_up_desktop(guard, home)) return 1;
        g_guard = &guard;
        g_home = &home;
        murmo::logging::init_logging_with({"info", murmo::logging::ColourChoice::Never, home.log_path()});
        murmo::shell::set_event_sink(
            [](std::string_view, std::string_view event, const nlohmann::ordered_json&) {
                if (event == murmo::kPasteErrorEvent)
                    g_paste_error_at = Clock::now().time_since_epoch().count();
            });
        murmo::shell::manage(std::make_shared<murmo::AppState>());
        auto config = std::make_shared<murmo::AppConfig>();
        config->supabase_url = "https://projeto.example";
        config->anon_key = "anon";
        config->user_jwt = "jwt";
        murmo::shell::manage(config);

        MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        median_ms = reporter.median_ms;
        popup_ms = reporter.popup_ms;
        murmo::shell::set_event_sink(nullptr);
        murmo::logging::init_logging_with({"off", murmo::logging::ColourChoice::Never, std::nullopt});
    }
    if (median_ms >= 0) {
        std::printf(
            "record-stop to Ctrl+V, less the backend and the fixed waits, median: %.2f ms "
            "(goal: under %.0f ms)\n",
            median_ms, kGoalMs);
        std::printf(
            "  steps, median: focus give-back %.2f ms, usage %.2f ms, clipboard write and the keys %.2f ms; "
            "in the pause before the keys: text-field test %.2f ms\n",
            median(g_steps.restore_focus), median(g_steps.usage), median(g_steps.paste_to_keys),
            median(g_steps.text_field));
        if (!g_steps.usage_write.empty())
            std::printf("  after the paste: usage file written in %.2f ms\n", median(g_steps.usage_write));
    }
    if (popup_ms >= 0) {
        std::printf(
            "answer to \"paste:error\" (the rescue popup) with a button focused, mean: %.0f ms "
            "(the paste's own waits: %lld ms)\n",
            popup_ms, static_cast<long long>((kBeforeKeys + kAfterKeys).count()));
    }
    std::fflush(stdout);
    // The key watch never ends: leave without unwinding under it.
    std::_Exit(0);
}
