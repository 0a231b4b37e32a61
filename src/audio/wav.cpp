#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/mono.h"

namespace murmo {
namespace {

constexpr uint16_t kPcmFormat = 1;
constexpr uint16_t kWavChannels = 1;
constexpr uint16_t kBytesPerSample = 2;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint32_t kFormatChunkBytes = 16;
// Everything of the header after the RIFF size field.
constexpr uint32_t kRiffOverhead = 36;

// The mono values of an interleaved list. A compile-time channel count lets
// the compiler see that halving a stereo pair is a multiplication by 0.5,
// which gives exactly the quotient.
template <std::size_t Channels>
struct MonoOf {
    const float* data;
    std::size_t total;     // interleaved values
    std::size_t channels;  // Channels, or the count when Channels is 0

    std::size_t length() const { return (total + channels - 1) / channels; }
    // Values before this one come from whole frames.
    std::size_t whole() const { return total / channels; }

    // Value `i` of a whole frame.
    float whole_at(std::size_t i) const {
        if constexpr (Channels == 1) {
            return data[i];
        } else if constexpr (Channels == 2) {
            return (0.0f + data[2 * i] + data[2 * i + 1]) * 0.5f;
        } else {
            return group_mean(data + i * channels, channels);
        }
    }

    // Any value, the short last frame included.
    float at(std::size_t i) const {
        if (i < whole()) return whole_at(i);
        return group_mean(data + i * channels, total - i * channels);
    }
};

// Mono values `first` to `first + count`, all of whole frames, into `out`.
template <std::size_t Channels>
void mix_whole_frames(const MonoOf<Channels>& mono, std::size_t first, std::size_t count, float* out) {
    if constexpr (Channels == 1) {
        std::copy_n(mono.data + first, count, out);
    } else if constexpr (Channels == 2) {
        mix_stereo_pairs(mono.data + 2 * first, out, count);
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = mono.whole_at(first + i);
    }
}

template <std::size_t Channels>
std::vector<float> down_mix(const MonoOf<Channels>& mono) {
    std::vector<float> out(mono.length());
    const std::size_t whole = mono.whole();
    mix_whole_frames(mono, 0, whole, out.data());
    for (std::size_t i = whole; i < out.size(); ++i) out[i] = mono.at(i);
    return out;
}

template <std::size_t Channels>
float box_sum(const MonoOf<Channels>& mono, std::size_t first, std::size_t last) {
    float sum = 0.0f;
    if (last <= mono.whole()) {
        for (std::size_t i = first; i < last; ++i) sum += mono.whole_at(i);
    } else {
        for (std::size_t i = first; i < last; ++i) sum += mono.at(i);
    }
    return sum;
}

// Each of `count` consecutive boxes of `box` mono values averaged: summed in
// order from zero, divided by the box. Four boxes at a time where the
// processor has vector instructions, each lane taking exactly the scalar
// steps: the same bits.
void average_boxes(const float* mono, float* out, std::size_t count, std::size_t box) {
    const auto divisor = static_cast<float>(box);
    std::size_t j = 0;
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 4;
    const __m128 divisors = _mm_set1_ps(divisor);
    for (; j + kLanes <= count; j += kLanes) {
        const float* at = mono + j * box;
        __m128 sum = _mm_setzero_ps();
        for (std::size_t k = 0; k < box; ++k)
            sum = _mm_add_ps(sum, _mm_set_ps(at[3 * box + k], at[2 * box + k], at[box + k], at[k]));
        _mm_storeu_ps(out + j, _mm_div_ps(sum, divisors));
    }
#endif
    for (; j < count; ++j) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < box; ++k) sum += mono[j * box + k];
        out[j] = sum / divisor;
    }
}

// Boxes are mixed this many at a time into a short list that stays in the
// processor's cache, then averaged from there.
constexpr std::size_t kBoxesPerBlock = 512;

// Rates that are whole multiples of 16 kHz have boxes of exactly that many
// values, so the box bounds need no floating-point arithmetic.
template <std::size_t Channels>
std::vector<float> average_whole_boxes(const MonoOf<Channels>& mono, std::size_t box) {
    std::vector<float> out(mono.length() / box);
    const std::size_t whole_boxes = std::min(out.size(), mono.whole() / box);
    std::vector<float> block(box * std::min(kBoxesPerBlock, whole_boxes));
    for (std::size_t j = 0; j < whole_boxes; j += kBoxesPerBlock) {
        const std::size_t boxes = std::min(kBoxesPerBlock, whole_boxes - j);
        mix_whole_frames(mono, j * box, boxes * box, block.data());
        average_boxes(block.data(), out.data() + j, boxes, box);
    }
    const auto divisor = static_cast<float>(box);
    for (std::size_t j = whole_boxes; j < out.size(); ++j)
        out[j] = box_sum(mono, j * box, (j + 1) * box) / divisor;
    return out;
}

template <std::size_t Channels>
std::vector<float> change_rate(const MonoOf<Channels>& mono, uint32_t sample_rate) {
    if (sample_rate % kWavSampleRate == 0) return average_whole_boxes(mono, sample_rate / kWavSampleRate);
    const std::size_t length = mono.length();
    const double ratio = static_cast<double>(sample_rate) / static_cast<double>(kWavSampleRate);
    const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(length) / ratio));
    std::vector<float> out(count);
    for (std::size_t j = 0; j < count; ++j) {
        const auto first = static_cast<std::size_t>(static_cast<double>(j) * ratio);
        const auto end = static_cast<std::size_t>(static_cast<double>(j + 1) * ratio);
        const std::size_t last = std::max(std::min(end, length), first + 1);
        out[j] = box_sum(mono, first, last) / static_cast<float>(last - first);
    }
    return out;
}

// Mixing and rate change in one walk over the input: the mono values are
// computed exactly as a stored mono list would hold them, without the list.
template <std::size_t Channels>
std::vector<float> convert(std::span<const float> interleaved, uint32_t sample_rate, std::size_t channels) {
    const MonoOf<Channels> mono{interleaved.data(), interleaved.size(), channels};
    if (sample_rate == kWavSampleRate || interleaved.empty()) return down_mix(mono);
    return change_rate(mono, sample_rate);
}

void put_tag(uint8_t* at, std::string_view tag) {
    std::copy(tag.begin(), tag.end(), at);
}

void put_u16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

Result<std::vector<float>> to_mono_16k(std::span<const float> interleaved, uint32_t sample_rate,
                                       uint16_t channels) {
    if (sample_rate == 0) return make_error(kZeroSampleRateError);
    switch (channels) {
        case 0:
        case 1:
            return convert<1>(interleaved, sample_rate, 1);
        case 2:
            return convert<2>(interleaved, sample_rate, 2);
        default:
            return convert<0>(interleaved, sample_rate, channels);
    }
}

int16_t pcm16_of(float sample) {
    // A NaN would reach the integer conversion unchanged, which is undefined.
    // Written as selects, so the loop below stays free of branches.
    const float number = sample == sample ? sample : 0.0f;
    const float clamped = number < -1.0f ? -1.0f : (number > 1.0f ? 1.0f : number);
    return static_cast<int16_t>(clamped * kPcm16Scale);
}

namespace {

// pcm16_of of each sample, little-endian, from `out` on. Eight at a time
// where the processor has vector instructions: NaN zeroed, clamped, scaled
// and truncated as the scalar steps do; the values never reach the
// saturation of the packing.
void put_pcm16_samples(std::span<const float> samples, uint8_t* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 4;
    const __m128 lowest = _mm_set1_ps(-1.0f);
    const __m128 highest = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(kPcm16Scale);
    const auto to_int32 = [&](const float* at) {
        const __m128 x = _mm_loadu_ps(at);
        const __m128 number = _mm_and_ps(x, _mm_cmpord_ps(x, x));
        const __m128 clamped = _mm_min_ps(_mm_max_ps(number, lowest), highest);
        return _mm_cvttps_epi32(_mm_mul_ps(clamped, scale));
    };
    for (; i + 2 * kLanes <= samples.size(); i += 2 * kLanes) {
        const __m128i values =
            _mm_packs_epi32(to_int32(samples.data() + i), to_int32(samples.data() + i + kLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * kBytesPerSample), values);
    }
#endif
    for (; i < samples.size(); ++i)
        put_u16(out + i * kBytesPerSample, static_cast<uint16_t>(pcm16_of(samples[i])));
}

}  // namespace

std::vector<uint8_t> encode_wav(std::span<const float> mono_16k) {
    const std::size_t n = mono_16k.size();
    const auto data_bytes = static_cast<uint32_t>(n * kBytesPerSample);
    std::vector<uint8_t> wav(kWavHeaderBytes + n * kBytesPerSample);
    uint8_t* header = wav.data();
    put_tag(header, "RIFF");
    put_u32(header + 4, kRiffOverhead + data_bytes);
    put_tag(header + 8, "WAVE");
    put_tag(header + 12, "fmt ");
    put_u32(header + 16, kFormatChunkBytes);
    put_u16(header + 20, kPcmFormat);
    put_u16(header + 22, kWavChannels);
    put_u32(header + 24, kWavSampleRate);
    put_u32(header + 28, kWavSampleRate * kWavChannels * kBytesPerSample);
    put_u16(header + 32, kWavChannels * kBytesPerSample);
    put_u16(header + 34, kBitsPerSample);
    put_tag(header + 36, "data");
    put_u32(header + 40, data_bytes);
    put_pcm16_samples(mono_16k, wav.data() + kWavHeaderBytes);
    return wav;
}

}  // namespace murmo
