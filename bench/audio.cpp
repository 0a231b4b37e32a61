// What the microphone costs.
//  - The end of a recording: 60 s of 48 kHz stereo to a 16 kHz mono WAV file,
//    next to a plain memcpy of the same input bytes (goal: under 4x) and next
//    to sox doing the same conversion from a file (goal: at least 20x faster).
//  - One packet through the capture callback, idle and recording.
//  - With a sound server (run under scripts/test-desktop.sh --audio): the
//    process's CPU time while the pre-warmed microphone idles (goal: under
//    0.5 % of one core), and the CPU time per packet through the whole layer.
//    MURMO_BENCH_IDLE_SECONDS sets the length of each idle phase (30 s).
#include "platform/audio.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/microphone.h"
#include "audio/watchdog.h"
#include "audio/wav.h"
#include "base/threads.h"
#include "logging/logging.h"
#include "real_times.h"
#include "shell/shell.h"

// Runs in two stages. First come the registered benchmarks, which share one lazily built block of
// samples and leave their times in a map, from which main prints the ratios. Then, only where
// PULSE_SERVER is set, come two live measurements that sleep for a fixed length and compare the
// CPU time of the whole process with the wall time. Because that CPU figure covers every thread,
// the order matters: the counted stream must be closed before the watchdog starts a microphone of
// its own.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kInputRate = 48000;
constexpr uint16_t kInputChannels = 2;
constexpr uint32_t kInputSeconds = 60;
// 48000 * 2 * 60 = 5,760,000 interleaved floats, or 23,040,000 bytes.
constexpr size_t kInputValues = size_t{kInputRate} * kInputChannels * kInputSeconds;
constexpr int kSoxRuns = 5;
// The null sink of the test desktop needs a moment to settle on short packets.
constexpr auto kSettle = std::chrono::seconds(3);
constexpr int kDefaultIdleSeconds = 30;

// The process id keeps the files of two simultaneous runs apart. The two paths below are built
// from this one at start-up, so it has to stay above them.
const fs::path kWork = fs::temp_directory_path() / ("murmo-bench-audio-" + std::to_string(getpid()));
const fs::path kRawInput = kWork / "input.f32";
const fs::path kSoxOutput = kWork / "sox.wav";

// Searches PATH for the program, waits for it to end and returns true only for exit status 0; a
// failed start or death by a signal gives false. The args must hold at least the program's name.
bool run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow the strings' own storage, so args must stay unchanged until the spawn.
    // The cast is there because posix_spawnp takes non-const char pointers; the list must end in a
    // null pointer.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, with 0 for success.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 60 s of noise from sox itself, so that both sides convert the same samples.
const std::vector<float>& input() {
    // Built once, on the first call. Each caller makes that call before its timing loop, so
    // generating the samples is not measured.
    static const std::vector<float> samples = [] {
        fs::create_directories(kWork);
        std::vector<float> values;
        if (run_program({"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t",
                         "raw", kRawInput.string(), "synth", "60", "pinknoise", "vol", "0.5"})) {
            std::ifstream in(kRawInput, std::ios::binary);
            values.resize(kInputValues);
            in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(kInputValues * 4));
            // A file shorter than the expected 23,040,000 bytes fails the read; the half-filled
            // block is dropped and the ramp below takes its place.
            if (!in) values.clear();
        }
        if (values.empty()) {  // no sox: the conversion still gets its input
            // A ramp that repeats every 200 values: i = 0 gives -0.5 and i = 199 gives 0.495. With
            // two interleaved channels that is 100 frames, a 480 Hz sawtooth at 48 kHz.
            values.resize(kInputValues);
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
        }
        return values;
    }();
    return samples;
}

void BM_MemcpyOfTheInput(benchmark::State& state) {
    const std::vector<float>& samples = input();
    // Allocated and zeroed outside the loop, so that only the copy is timed.
    std::vector<float> copy(samples.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), samples.data(), samples.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.size() * sizeof(float)));
}
BENCHMARK(BM_MemcpyOfTheInput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The allocation of both results is part of the measured time. Throughput is counted in input
// bytes, so that it compares directly with the memcpy.
void BM_ToMono16kAndEncodeWav(benchmark::State& state) {
    const std::vector<float>& samples = input();
    for (auto _ : state) {
        murmo::Result<std::vector<float>> mono = murmo::to_mono_16k(samples, kInputRate, kInputChannels);
        std::vector<uint8_t> wav = murmo::encode_wav(*mono);
        benchmark::DoNotOptimize(wav.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.size() * sizeof(float)));
}
BENCHMARK(BM_ToMono16kAndEncodeWav)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoxConversion(benchmark::State& state) {
    // Called for its side effect: the first call writes the raw file that sox reads below.
    // Starting the process and its file reads and writes all count in sox's time.
    input();
    for (auto _ : state) {
        const bool converted =
            run_program({"sox", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                         kRawInput.string(), "-r", "16000", "-c", "1", "-b", "16", kSoxOutput.string()});
        if (!converted) {
            state.SkipWithError("sox is not available");
            break;
        }
    }
}
BENCHMARK(BM_SoxConversion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kSoxRuns);

// One 10 ms packet of 16 kHz stereo, as the sound server delivers it.
void BM_CallbackPacket(benchmark::State& state, bool recording) {
    // 320 values are 160 frames of two channels, which is 10 ms at 16 kHz.
    const murmo::InputConfig config{16000, 2};
    auto recorder = murmo::make_recorder_state(config);
    murmo::InputCallbackState callback = murmo::make_input_callback_state(recorder, config);
    std::vector<float> packet(320);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<float>(i % 40) / 400.0f;
    murmo::shell::set_event_sink([](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
    if (recording) (void)murmo::start_recording(recorder.get());
    // Counted only while recording: 6000 packets of 10 ms are 60 s of audio, after which the
    // recording starts afresh.
    size_t packets = 0;
    for (auto _ : state) {
        murmo::on_input_data(callback, packet);
        // A long run would otherwise measure a recording of many minutes.
        if (recording && ++packets % 6000 == 0) (void)murmo::start_recording(recorder.get());
    }
    murmo::shell::set_event_sink(nullptr);
}
BENCHMARK_CAPTURE(BM_CallbackPacket, idle, false);
BENCHMARK_CAPTURE(BM_CallbackPacket, recording, true);

// User plus system time of all the process's threads, the audio threads included. Child processes
// such as sox are not part of RUSAGE_SELF.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct CpuWindow {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    // 0.15 s of CPU over 30 s of wall time gives 0.5. Several busy threads can take it above 100.
    double percent() const { return 100.0 * cpu_seconds / wall_seconds; }
};

CpuWindow measure_for(std::chrono::seconds length) {
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(length);
    // The wall time is measured, not taken from length, because a sleep may overrun.
    return {process_cpu_seconds() - cpu_before,
            std::chrono::duration<double>(Clock::now() - wall_before).count()};
}

// The stream as open_microphone builds it, with a packet counter around the
// same callback.
void measure_per_packet(std::chrono::seconds length) {
    std::optional<murmo::InputDevice> device = murmo::default_input_device();
    if (!device) {
        std::printf("per packet: no microphone\n");
        return;
    }
    murmo::Result<murmo::InputConfig> config =
        murmo::choose_stream_config(device->supported_configs, device->default_config);
    auto recorder = murmo::make_recorder_state(*config);
    // Shared by the callback, which counts, and this function, which reads. Relaxed order is
    // enough because no other data depends on the count.
    auto packets = std::make_shared<std::atomic<uint64_t>>(0);
    murmo::InputStreamCallbacks callbacks;
    callbacks.on_data = [state = murmo::make_input_callback_state(recorder, *config),
                         packets](std::span<const float> packet) mutable {
        packets->fetch_add(1, std::memory_order_relaxed);
        murmo::on_input_data(state, packet);
    };
    callbacks.on_error = murmo::on_stream_error;
    murmo::Result<murmo::InputStreamHandle> stream =
        murmo::build_input_stream(*device, *config, std::move(callbacks));
    if (!stream || !murmo::start_input_stream(**stream)) {
        std::printf("per packet: the stream did not open\n");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    // Packets that arrived while the stream settled are subtracted, so the count covers the same
    // window as the CPU time. For example, 3000 packets and 0.03 s of CPU give 10 us per packet.
    const uint64_t before = packets->load();
    const CpuWindow window = measure_for(length);
    const uint64_t counted = packets->load() - before;
    // Closes the stream here, so that its packets do not add to the idle measurement that follows.
    stream->reset();
    std::printf(
        "per packet through the layer: %.1f packets/s, %.1f us CPU per packet (%.3f %% of one core)\n",
        static_cast<double>(counted) / window.wall_seconds,
        counted > 0 ? window.cpu_seconds * 1e6 / static_cast<double>(counted) : 0.0, window.percent());
}

// Leaves the watchdog thread running, so this has to be the last measurement.
void measure_idle_microphone(std::chrono::seconds length) {
    murmo::spawn_thread("", [] { murmo::mic_watchdog(); });
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // Polls every 50 ms for up to 15 s. The check after the loop tells a microphone that is ready
    // from a wait that ran out.
    while (!murmo::shared_recorder() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!murmo::shared_recorder()) {
        std::printf("idle microphone: not pre-warmed\n");
        return;
    }
    std::this_thread::sleep_for(kSettle);
    const CpuWindow window = measure_for(length);
    std::printf(
        "idle pre-warmed microphone (watchdog included): %.3f %% of one core over %.0f s (goal < 0.5 %%)\n",
        window.percent(), window.wall_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    // Logging is off before anything is timed, so that writing log records does not enter the
    // figures.
    murmo::logging::init_logging_with({"off", murmo::logging::ColourChoice::Never, std::nullopt});
    std::optional<murmo::bench::RealTimes> times = murmo::bench::run_benchmarks(argc, argv);
    if (!times) return 1;
    // Only after the benchmarks, since sox reads its input from this folder in each run.
    fs::remove_all(kWork);

    auto& nanos = *times;
    // A benchmark filter can leave out either time, so a ratio is printed only when both exist.
    if (nanos.contains("BM_ToMono16kAndEncodeWav") && nanos.contains("BM_MemcpyOfTheInput")) {
        std::printf("60 s 48 kHz stereo to WAV / memcpy of the input: %.2fx (goal < 4x)\n",
                    nanos["BM_ToMono16kAndEncodeWav"] / nanos["BM_MemcpyOfTheInput"]);
    }
    if (nanos.contains("BM_ToMono16kAndEncodeWav") && nanos.contains("BM_SoxConversion")) {
        std::printf("sox / ours for the same conversion: %.1fx faster (goal >= 20x)\n",
                    nanos["BM_SoxConversion"] / nanos["BM_ToMono16kAndEncodeWav"]);
    }

    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::printf("idle microphone: no sound server; run under scripts/test-desktop.sh --audio\n");
        return 0;
    }
    const char* seconds = std::getenv("MURMO_BENCH_IDLE_SECONDS");
    // "5" gives 5 s; "abc" or "-3" is raised to 1 s, which keeps the window that percent() divides
    // by above zero.
    const std::chrono::seconds length(seconds != nullptr ? std::max(1, std::atoi(seconds))
                                                         : kDefaultIdleSeconds);
    measure_per_packet(length);
    measure_idle_microphone(length);
    // _Exit does not flush the stdio buffers, so without this the last lines could be lost when
    // the output goes to a pipe or a file.
    std::fflush(stdout);
    // The watchdog never ends: leave without unwinding under it.
    std::_Exit(0);
}
