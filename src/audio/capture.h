#pragma once
// What the capture thread does with each packet: stamp the watchdog's clocks,
// keep the samples of a recording, send the level meter every 100 ms of audio
// and run the voice detector every 30 ms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/recorder.h"

namespace murmo {

inline constexpr std::size_t kWaveformBins = 32;
// A bin's level is this many times its RMS, at most 1.
inline constexpr float kLevelGain = 6.0f;

// Owned by the data callback of one stream; released when its capture thread ends.
struct InputCallbackState {
    std::vector<float> waveform_acc;  // interleaved samples since the last level meter
    std::vector<float> vad_acc;       // interleaved samples since the last detector step
    std::shared_ptr<RecorderState> recorder;
    std::size_t waveform_chunk = 0;
    std::size_t vad_chunk = 0;
};

InputCallbackState make_input_callback_state(std::shared_ptr<RecorderState> recorder, InputConfig config);

// The 32 levels of the meter from interleaved samples, each finite, 0 to 1.
std::array<float, kWaveformBins> waveform_levels(std::span<const float> samples);

// The data callback: one packet of interleaved samples.
void on_input_data(InputCallbackState& state, std::span<const float> packet);

// The error callback: one log line; the watchdog notices the silence after.
void on_stream_error(const std::string& error);

}  // namespace murmo
