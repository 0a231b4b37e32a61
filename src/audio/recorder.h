#pragma once
// The shared capture state. The microphone stays open for the life of the
// process and a recording is only a flag in here, so that a chord press
// starts capturing at once. One mutex guards the whole record: the capture
// thread holds it for each packet, the chord press to start, the end of a
// recording from its stop through the WAV encoding, the watchdog to read
// `recording`, and a (re)opening of the microphone to reset it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "platform/audio.h"
#include "vad/detector.h"

namespace murmo {

inline constexpr const char* kNotPrewarmedError = "Microfone ainda não pré-aquecido";
inline constexpr const char* kNoActiveRecordingError = "Nenhuma gravação ativa";
inline constexpr const char* kNoAudioCapturedError = "Nenhum áudio capturado";

// Room set aside at creation for the first recording, per channel.
inline constexpr uint32_t kInitialRecordingSeconds = 30;
// The level meter goes out every 100 ms of audio.
inline constexpr uint64_t kWaveformChunksPerSecond = 10;
// The detector steps every 30 ms of one channel.
inline constexpr uint64_t kVadChunkMs = 30;

struct RecorderState {
    std::mutex mutex;
    std::vector<float> samples;  // the current recording, interleaved, at the stream's rate
    VoiceActivityDetector vad;
    std::chrono::steady_clock::time_point started;
    float peak = 0.0f;  // largest absolute sample of the current recording
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    bool recording = false;
    bool speech_signalled = false;  // "audio:speech-detected" already sent in this recording
    // `recording` for the capture layer's pace, which must not wait for the
    // lock: written with it, read without.
    std::atomic<bool> recording_seen{false};
};

std::shared_ptr<RecorderState> make_recorder_state(InputConfig config);

// For a new stream on an existing recorder; the caller holds its lock. A
// recording under way goes on. Its samples so far are kept when the stream
// has the same rate and channel count (they are dropped only when they could
// no longer be joined with what comes next).
void reset_for_stream(RecorderState& recorder, InputConfig config);

// Interleaved samples of 100 ms.
std::size_t waveform_chunk(InputConfig config);
// Samples of 30 ms of one channel, whatever the channel count.
std::size_t vad_chunk(uint32_t sample_rate);

// ---- process-wide cells ------------------------------------------------------

// The recorder once the microphone was pre-warmed; null before.
std::shared_ptr<RecorderState> shared_recorder();
// Sets the cell once; a later call keeps the first value.
void publish_recorder(std::shared_ptr<RecorderState> recorder);

// Whole milliseconds since the first reading of this clock in the process.
uint64_t millis_since_start();

// Written by the capture callback and the watchdog, read by the watchdog.
inline std::atomic<uint64_t> last_callback_ms{0};
inline std::atomic<uint64_t> last_signal_ms{0};

// ---- a recording -------------------------------------------------------------

// A chord press: a fresh recording on `recorder` (null: not pre-warmed yet).
Result<void> start_recording(RecorderState* recorder);
Result<void> start_recording();  // on shared_recorder()

struct StoppedRecording {
    // Still held: the rate, channel count and peak read under it belong to
    // these samples.
    std::unique_lock<std::mutex> lock;
    std::vector<float> samples;
    uint64_t duration_ms = 0;
};

// The end of a recording: switches it off and takes its samples. On an error
// the lock has been let go again.
Result<StoppedRecording> stop_recording(RecorderState* recorder);
Result<StoppedRecording> stop_recording();  // on shared_recorder()

}  // namespace murmo
