/*
 * Averages interleaved channels into one float per frame. mix_to_mono copies mono input, sends
 * whole stereo frames through mix_stereo_pairs and takes other layouts frame by frame with
 * group_mean, which also handles a short last run. mix_stereo_pairs does four frames per vector
 * step and leaves the remainder to its scalar loop.
 */
#include "audio/mono.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace murmo {

void mix_stereo_pairs(const float* interleaved, float* mono, std::size_t frames) {
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 4;
    const __m128 zero = _mm_setzero_ps();
    // Halving is exact, so multiplying by a half gives the quotient's bits.
    const __m128 half = _mm_set1_ps(0.5f);
    for (; i + kLanes <= frames; i += kLanes) {
        const __m128 first = _mm_loadu_ps(interleaved + 2 * i);
        const __m128 second = _mm_loadu_ps(interleaved + 2 * i + kLanes);
        // With first = L0 R0 L1 R1 and second = L2 R2 L3 R3, the even lanes give L0 L1 L2 L3 and
        // the odd ones R0 R1 R2 R3.
        const __m128 left = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(mono + i, _mm_mul_ps(_mm_add_ps(_mm_add_ps(zero, left), right), half));
    }
#endif
    for (; i < frames; ++i) mono[i] = group_mean(interleaved + 2 * i, 2);
}

std::vector<float> mix_to_mono(std::span<const float> interleaved, uint16_t channels) {
    if (channels <= 1) return {interleaved.begin(), interleaved.end()};
    // Rounded up: 7 values of 3 channels make 3 frames, 2 of them whole and the last with 1 value.
    std::vector<float> frame((interleaved.size() + channels - 1) / channels);
    const std::size_t whole = interleaved.size() / channels;
    if (channels == 2) {
        mix_stereo_pairs(interleaved.data(), frame.data(), whole);
    } else {
        for (std::size_t i = 0; i < whole; ++i)
            frame[i] = group_mean(interleaved.data() + i * channels, channels);
    }
    // The short last run, if any.
    for (std::size_t i = whole; i < frame.size(); ++i) {
        const std::size_t start = i * channels;
        frame[i] = group_mean(interleaved.data() + start, interleaved.size() - start);
    }
    return frame;
}

}  // namespace murmo
