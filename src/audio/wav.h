#pragma once
// A recording as the transcription service takes it: 16 kHz mono, 16-bit PCM
// in a plain WAV file held in memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace murmo {

inline constexpr uint32_t kWavSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr float kPcm16Scale = 32767.0f;
inline constexpr const char* kZeroSampleRateError = "Taxa de amostragem inválida: 0 Hz";

// Interleaved float samples at `sample_rate` with `channels` channels (0 or 1
// both mean mono) to mono at 16 kHz: channels averaged, then boxes of about
// sample_rate / 16000 values averaged (above 16 kHz) or values repeated
// (below). No other filtering. A rate of 0 is an error.
Result<std::vector<float>> to_mono_16k(std::span<const float> interleaved, uint32_t sample_rate,
                                       uint16_t channels);

// trunc(clamp(x, -1, 1) * 32767); NaN gives 0.
int16_t pcm16_of(float sample);

// The 44-byte header (PCM, 1 channel, 16000 Hz, 16 bits) and the samples.
std::vector<uint8_t> encode_wav(std::span<const float> mono_16k);

}  // namespace murmo
