/*
 * Keeps the process-wide recorder and switches recordings on and off in it. publish_recorder fills
 * the cell and the overloads without arguments read it through shared_recorder, so before
 * publication they return kNotPrewarmedError. start_recording empties the record and raises the
 * flag under the mutex; stop_recording lowers it, takes the samples out and passes the held lock
 * on to its caller.
 */
#include "audio/recorder.h"

#include <utility>

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, since a negative count cast to uint64_t would become a huge duration.
uint64_t whole_millis_between(Clock::time_point from, Clock::time_point to) {
    if (to < from) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Clock::time_point process_start() {
    static const Clock::time_point start = Clock::now();
    return start;
}

// Never freed: the recorder lives until the process ends, and readers may
// hold the bare cell without any lock once it is set.
std::atomic<std::shared_ptr<RecorderState>*> g_shared_recorder{nullptr};

}  // namespace

std::shared_ptr<RecorderState> make_recorder_state(InputConfig config) {
    auto recorder = std::make_shared<RecorderState>();
    recorder->samples.reserve(static_cast<std::size_t>(config.sample_rate) * kInitialRecordingSeconds);
    recorder->vad = make_voice_activity_detector();
    recorder->started = Clock::now();
    recorder->sample_rate = config.sample_rate;
    recorder->channels = config.channels;
    return recorder;
}

void reset_for_stream(RecorderState& recorder, InputConfig config) {
    const bool same_shape =
        recorder.sample_rate == config.sample_rate && recorder.channels == config.channels;
    if (!same_shape) {
        recorder.samples.clear();
        // The peak describes the stored samples, so it goes only when they go.
        recorder.peak = 0.0f;
    }
    recorder.sample_rate = config.sample_rate;
    recorder.channels = config.channels;
    reset_utterance(recorder.vad);
}

std::size_t waveform_chunk(InputConfig config) {
    const uint64_t per_second = static_cast<uint64_t>(config.sample_rate) * config.channels;
    // Widened to 64 bits before multiplying, as rate times channels can exceed 32 bits. 48000 Hz
    // stereo gives 96000 / 10 = 9600 values.
    return static_cast<std::size_t>(per_second / kWaveformChunksPerSecond);
}

std::size_t vad_chunk(uint32_t sample_rate) {
    // Multiplied before dividing to lose less: 22050 Hz gives 661 samples, where dividing first
    // would give 660.
    return static_cast<std::size_t>(static_cast<uint64_t>(sample_rate) * kVadChunkMs / 1000);
}

std::shared_ptr<RecorderState> shared_recorder() {
    // The acquire pairs with the release in publish_recorder: a reader that sees the pointer also
    // sees the finished shared_ptr behind it.
    std::shared_ptr<RecorderState>* cell = g_shared_recorder.load(std::memory_order_acquire);
    return cell != nullptr ? *cell : nullptr;
}

void publish_recorder(std::shared_ptr<RecorderState> recorder) {
    auto* cell = new std::shared_ptr<RecorderState>(std::move(recorder));
    std::shared_ptr<RecorderState>* expected = nullptr;
    // When a cell is already set the exchange fails, and the new cell is deleted together with its
    // share of the recorder.
    if (!g_shared_recorder.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) delete cell;
}

uint64_t millis_since_start() {
    const Clock::time_point start = process_start();
    return whole_millis_between(start, Clock::now());
}

Result<void> start_recording(RecorderState* recorder) {
    if (recorder == nullptr) return make_error(kNotPrewarmedError);
    std::lock_guard lock(recorder->mutex);
    // A start during a running recording begins it anew and drops what was captured so far.
    // clear() keeps the capacity.
    recorder->samples.clear();
    recorder->peak = 0.0f;
    recorder->started = Clock::now();
    reset_utterance(recorder->vad);
    recorder->speech_signalled = false;
    recorder->recording = true;
    recorder->recording_seen.store(true, std::memory_order_relaxed);
    return {};
}

Result<void> start_recording() {
    // The temporary shared_ptr lives until the call returns, so the bare pointer stays valid
    // throughout.
    return start_recording(shared_recorder().get());
}

Result<StoppedRecording> stop_recording(RecorderState* recorder) {
    if (recorder == nullptr) return make_error(kNotPrewarmedError);
    std::unique_lock lock(recorder->mutex);
    if (!recorder->recording) return make_error(kNoActiveRecordingError);
    // Lowered before the check for samples, so a recording without audio ends too, and a second
    // stop gets kNoActiveRecordingError.
    recorder->recording = false;
    recorder->recording_seen.store(false, std::memory_order_relaxed);
    const uint64_t duration_ms = whole_millis_between(recorder->started, Clock::now());
    // Later recordings grow a new list from nothing.
    std::vector<float> samples = std::exchange(recorder->samples, {});
    if (samples.empty()) return make_error(kNoAudioCapturedError);
    return StoppedRecording{std::move(lock), std::move(samples), duration_ms};
}

Result<StoppedRecording> stop_recording() {
    return stop_recording(shared_recorder().get());
}

}  // namespace murmo
