#pragma once
// Interleaved channels mixed down to one, the same way wherever Murmo mixes:
// for the detector while recording and for the WAV that is sent.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace murmo {

// One mono value from a group of `length` interleaved values: summed in
// order from zero (the zero is kept: it turns a -0 sum into +0), divided by
// the length.
inline float group_mean(const float* group, std::size_t length) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < length; ++i) sum += group[i];
    return sum / static_cast<float>(length);
}

// group_mean of each of `frames` stereo pairs of `interleaved`, into `mono`.
// Several pairs at a time where the processor has vector instructions, with
// the same operations in the same order on each pair: the same bits.
void mix_stereo_pairs(const float* interleaved, float* mono, std::size_t frames);

// One mono frame from interleaved samples: each run of `channels` values
// averaged (a short last run over its own length); 0 or 1 channel: as is.
std::vector<float> mix_to_mono(std::span<const float> interleaved, uint16_t channels);

}  // namespace murmo
