// The conversion to 16 kHz mono and the WAV file, byte for byte.
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace murmo {
namespace {

// Reads four bytes, lowest first, whatever the byte order of the machine. Each byte is widened
// before its shift, since a byte of 0x80 or more moved up by 24 would not fit a signed int. The
// caller makes sure that at + 3 is inside the vector.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

uint16_t u16_at(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The index counts samples, not bytes: sample 2 starts 4 bytes after the header. The cast brings
// back the sign, so 0xC001 reads as -16383.
int16_t sample_at(const std::vector<uint8_t>& wav, size_t index) {
    return static_cast<int16_t>(u16_at(wav, kWavHeaderBytes + 2 * index));
}

// The values climb from -0.5 in the given step and start over after every 1000, so with the
// default step they stay below 0.5.
std::vector<float> ramp(size_t count, float step = 0.001f) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 1000) * step - 0.5f;
    return values;
}

// Uses EXPECT because an ASSERT can only leave a function that returns void. After a failure the
// empty list lets the caller go on to its own checks.
std::vector<float> converted(const std::vector<float>& samples, uint32_t rate, uint16_t channels) {
    Result<std::vector<float>> mono = to_mono_16k(samples, rate, channels);
    EXPECT_TRUE(mono.ok()) << mono.error();
    return mono.ok() ? *mono : std::vector<float>{};
}

TEST(ToMono16k, OutputLengthForEachRateAndChannelCount) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        size_t values;
        size_t expected;
    };
    // Mixing rounds up and resampling rounds down. Five stereo values make three mono ones, as the
    // cut frame still counts, whereas two mono values at 48 kHz make none, as 2 / 3 is below one
    // box.
    const Case cases[] = {
        {48000, 2, 96000, 16000},  // one second of stereo: 48000 mono values, boxes of 3
        {48000, 1, 48000, 16000},
        {44100, 1, 44100, 16000},  // boxes of 2 or 3 add up to exactly one second
        {44100, 2, 88200, 16000},
        {16000, 2, 32000, 16000},  // only mixed down
        {16000, 1, 16000, 16000},
        {8000, 1, 8000, 16000},  // each value twice
        {8000, 2, 16000, 16000},
        {48000, 2, 4, 0},  // two mono values: fewer than one box
        {48000, 1, 2, 0},
        {16000, 2, 5, 3},  // odd stereo: the last value alone makes a mono value
        {48000, 6, 6 * 48000, 16000},
        {16000, 0, 10, 10},  // no channel count: taken as mono
        {44100, 1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(converted(ramp(c.values), c.rate, c.channels).size(), c.expected)
            << c.rate << " Hz, " << c.channels << " ch, " << c.values << " values";
    }
}

TEST(ToMono16k, MixesChannelsByAveragingEachFrame) {
    // A short last frame is divided by the values it really has: the lone 0.25 stays 0.25 and is
    // not halved. The comparison is exact, so the expected sums below are written in the order in
    // which the values are added.
    EXPECT_EQ(converted({0.5f, -0.5f, 1.0f, 0.0f, 0.25f}, 16000, 2), (std::vector<float>{0.0f, 0.5f, 0.25f}));
    EXPECT_EQ(converted({0.3f, 0.6f, 0.9f, 0.1f}, 16000, 3),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f, 0.1f}));
    const std::vector<float> mono = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(converted(mono, 16000, 1), mono);
    EXPECT_EQ(converted(mono, 16000, 0), mono);
}

TEST(ToMono16k, AveragesBoxesAbove16kAndRepeatsBelow) {
    // 48 kHz: boxes of exactly three.
    EXPECT_EQ(converted({0.3f, 0.6f, 0.9f, -0.3f, -0.6f, -0.9f, 1.0f}, 48000, 1),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f, (-0.3f + -0.6f + -0.9f) / 3.0f}));
    // 48 kHz stereo: mixed first, then boxes of three mono values.
    EXPECT_EQ(converted({0.2f, 0.4f, 0.2f, 0.4f, 0.6f, 0.0f}, 48000, 2),
              (std::vector<float>{
                  ((0.0f + 0.2f + 0.4f) / 2.0f + (0.0f + 0.2f + 0.4f) / 2.0f + (0.0f + 0.6f + 0.0f) / 2.0f) /
                  3.0f}));
    // 44.1 kHz: box boundaries at trunc(j * 2.75625): [0,2), [2,5), [5,8), [8,11).
    const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // 12 / 2.75625 is 4.35, so four values come out. The last box ends before index 11, and the 12
    // stored there is left out rather than averaged into a partial box.
    EXPECT_EQ(converted(values, 44100, 1), (std::vector<float>{1.5f, 4.0f, 7.0f, 10.0f}));
    // 8 kHz: each value twice.
    EXPECT_EQ(converted({0.5f, -0.5f}, 8000, 1), (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
    // 11025 Hz: value trunc(j * 0.6890625) each time.
    EXPECT_EQ(converted({1, 2, 3}, 11025, 1), (std::vector<float>{1, 1, 2, 3}));
}

// The conversion written out step by step: a stored mono list, then boxes
// from double-precision bounds. The real one takes shortcuts; the result must
// be the same to the bit.
std::vector<float> literal_to_mono_16k(const std::vector<float>& in, uint32_t rate, uint16_t channels) {
    std::vector<float> mono;
    // Zero channels must take this branch too: as the step of the loop below it would never move
    // forward.
    if (channels <= 1) {
        mono = in;
    } else {
        for (size_t start = 0; start < in.size(); start += channels) {
            const size_t length = std::min<size_t>(channels, in.size() - start);
            // Float sums depend on their order, so this adds from the front, starting at zero.
            // Another order could change the last bit, which the comparison would report.
            float sum = 0.0f;
            for (size_t i = 0; i < length; ++i) sum += in[start + i];
            mono.push_back(sum / static_cast<float>(length));
        }
    }
    if (mono.empty() || rate == 16000) return mono;
    const double ratio = rate / 16000.0;
    // Rounding down drops the incomplete box at the end: 7 mono values at 48 kHz give 2 results
    // and leave the seventh out.
    const auto count = static_cast<size_t>(std::floor(static_cast<double>(mono.size()) / ratio));
    std::vector<float> out;
    for (size_t j = 0; j < count; ++j) {
        const auto a = static_cast<size_t>(static_cast<double>(j) * ratio);
        // The upper bound is held to the list's length, in case the product in floating point
        // lands past it.
        size_t b = std::min(static_cast<size_t>(static_cast<double>(j + 1) * ratio), mono.size());
        // Below 16 kHz both bounds can fall on the same index. At 8 kHz the ratio is 0.5, so j = 0
        // gives a = 0 and b = 0; raising b to 1 makes the box hold one value and keeps the
        // division below away from zero.
        b = std::max(b, a + 1);
        float sum = 0.0f;
        for (size_t i = a; i < b; ++i) sum += mono[i];
        out.push_back(sum / static_cast<float>(b - a));
    }
    return out;
}

TEST(ToMono16k, SameBitsAsTheStepByStepConversion) {
    // A fixed seed gives the same values on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition. The top 24 bits fit a float exactly and are spread over
    // about -1.1 to 1.1, a little past full scale.
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.2f - 1.1f;
    };
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
        for (uint16_t channels : {0, 1, 2, 3, 6}) {
            for (size_t frames : {size_t{0}, size_t{1}, size_t{5}, size_t{1001}, size_t{4800}}) {
                // One extra value leaves a short last frame where there are channels to cut.
                for (size_t extra : {size_t{0}, size_t{1}}) {
                    // Zero channels are sized like one, otherwise those rounds would hold nothing
                    // but the extra value.
                    std::vector<float> in(frames * std::max<uint16_t>(channels, 1) + extra);
                    for (float& x : in) x = next();
                    const std::vector<float> expected = literal_to_mono_16k(in, rate, channels);
                    const std::vector<float> actual = converted(in, rate, channels);
                    ASSERT_EQ(actual.size(), expected.size()) << rate << "/" << channels << "/" << in.size();
                    for (size_t i = 0; i < actual.size(); ++i) {
                        // Compares bit patterns because == calls 0.0 and -0.0 equal, and would
                        // hide such a difference.
                        ASSERT_EQ(std::bit_cast<uint32_t>(actual[i]), std::bit_cast<uint32_t>(expected[i]))
                            << rate << " Hz, " << channels << " ch, " << in.size() << " values, at " << i;
                    }
                }
            }
        }
    }
}

TEST(ToMono16k, ZeroRateIsAnErrorNotADivision) {
    // The empty input matters here: the rate has to be refused before any early return for a list
    // without samples.
    for (size_t count : {size_t{0}, size_t{3}, size_t{48000}}) {
        Result<std::vector<float>> mono = to_mono_16k(ramp(count), 0, 2);
        ASSERT_FALSE(mono.ok());
        EXPECT_EQ(mono.error(), "Taxa de amostragem inválida: 0 Hz");
    }
}

TEST(EncodeWav, HeaderBytesAreTheFixedPcmHeader) {
    const std::vector<uint8_t> wav = encode_wav(std::vector<float>{0.0f, 0.5f, -0.5f});
    // Numbers are stored lowest byte first. Three samples take 6 bytes, so the size after RIFF is
    // 36 + 6 = 42. 0x3E80 is the rate of 16000, and 0x7D00 is 32000 bytes per second, at 2 bytes a
    // sample.
    const uint8_t expected[] = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16,
                                0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd',
                                'a', 't', 'a', 6, 0, 0, 0,
                                // 0, 16383, -16383
                                0x00, 0x00, 0xFF, 0x3F, 0x01, 0xC0};
    // Must stop the test on a mismatch, since memcmp reads the full expected length from the
    // vector.
    ASSERT_EQ(wav.size(), sizeof(expected));
    EXPECT_EQ(std::memcmp(wav.data(), expected, sizeof(expected)), 0);
}

TEST(EncodeWav, SizesFollowTheSampleCount) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{16000}, size_t{16001}}) {
        const std::vector<uint8_t> wav = encode_wav(std::vector<float>(n, 0.25f));
        // Traced for n = 7: the file has 58 bytes, the size at offset 4 is 50, as it leaves out
        // the first 8 bytes, and the data size at offset 40 is 14. Offsets 22 and 24 hold the
        // channel count and the rate.
        ASSERT_EQ(wav.size(), 44 + 2 * n) << n;
        EXPECT_EQ(u32_at(wav, 4), 36 + 2 * n) << n;
        EXPECT_EQ(u32_at(wav, 40), 2 * n) << n;
        EXPECT_EQ(u16_at(wav, 22), 1);
        EXPECT_EQ(u32_at(wav, 24), 16000u);
    }
}

TEST(EncodeWav, ScalesClampsAndTruncatesEachSample) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float sample;
        int16_t expected;
    };
    // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. The fraction is cut,
    // not rounded: 0.5 becomes 16383.5 and then 16383, and 0.99999 becomes 32766.67 and then
    // 32766. NaN has no place in the range and comes out as silence.
    const Case cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.99999f, 32766},
        {1.5f, 32767},
        {-1.5f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},  // truncated toward zero
        {inf, 32767},
        {-inf, -32767},
        {1e-6f, 0},
        {-1e-6f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    std::vector<float> samples;
    for (const Case& c : cases) samples.push_back(c.sample);
    const std::vector<uint8_t> wav = encode_wav(samples);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sample_at(wav, i), cases[i].expected) << "sample " << cases[i].sample;
        // The single-sample function is held to the same table, so the later test can use it as
        // the reference for whole lists.
        EXPECT_EQ(pcm16_of(cases[i].sample), cases[i].expected) << "sample " << cases[i].sample;
    }
    // Samples go through in groups: each case at each place of a group.
    for (size_t shift = 1; shift < 16; ++shift) {
        // The filler in front moves the cases along by 1 to 15 places; the unshifted run above
        // covers place 0.
        std::vector<float> shifted(shift, 0.1f);
        shifted.insert(shifted.end(), samples.begin(), samples.end());
        const std::vector<uint8_t> shifted_wav = encode_wav(shifted);
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(sample_at(shifted_wav, shift + i), cases[i].expected)
                << cases[i].sample << " at +" << shift;
    }
}

TEST(EncodeWav, EverySampleAsPcm16OfItAlone) {
    uint32_t seed = 99;
    // 4099 is 4096 + 3, so groups of 2, 4, 8 or 16 leave a remainder that must be converted as
    // well.
    std::vector<float> samples(4099);
    for (float& x : samples) {
        seed = seed * 1664525u + 1013904223u;
        // Any bit pattern: subnormals, huge values, infinities and NaNs included.
        x = std::bit_cast<float>(seed);
    }
    // Random bit patterns are mostly far too large or too small for sound, so every seventh sample
    // is replaced by a value between -0.5 and 0.5 that scales to something other than the limits.
    for (size_t i = 0; i < samples.size(); i += 7) samples[i] = static_cast<float>(i) / 4099.0f - 0.5f;
    const std::vector<uint8_t> wav = encode_wav(samples);
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(sample_at(wav, i), pcm16_of(samples[i]))
            << std::bit_cast<uint32_t>(samples[i]) << " at " << i;
}

TEST(EncodeWav, OneSecondOf48kStereoGivesTheExpectedFile) {
    std::vector<float> stereo(96000);
    // Each frame averages to (0.25 + 0.75) / 2 = 0.5, and boxes of three equal values keep it, so
    // each sample ends as 16383. The 96000 values become 48000 mono ones, then 16000 samples, or
    // 32000 bytes.
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.25f : 0.75f;
    const std::vector<uint8_t> wav = encode_wav(converted(stereo, 48000, 2));
    ASSERT_EQ(wav.size(), 44u + 32000u);
    EXPECT_EQ(u32_at(wav, 4), 36u + 32000u);
    EXPECT_EQ(u32_at(wav, 40), 32000u);
    for (size_t i = 0; i < 16000; i += 997) EXPECT_EQ(sample_at(wav, i), 16383) << i;
}

}  // namespace
}  // namespace murmo
