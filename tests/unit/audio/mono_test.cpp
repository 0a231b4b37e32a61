/*
 * Checks the mixing of interleaved samples to mono, first by plain averages for several channel
 * counts, then for stereo by comparing each output bit for bit with the mean of its pair taken
 * alone.
 */
#include "audio/mono.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace murmo {
namespace {

TEST(MixToMono, AveragesRunsOfChannels) {
    // The odd sample at the end is averaged over the one value it has, giving 0.5 and not 0.25.
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f, 0.5f}, 2),
              (std::vector<float>{0.3f, 0.0f, 0.5f}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.3f, 0.6f, 0.9f}, 3),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f}, 1), (std::vector<float>{0.2f, 0.4f}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f}, 0), (std::vector<float>{0.2f, 0.4f}));
}

// Pairs are mixed several at a time: every pair, wherever it sits, gives the
// bits of its own group_mean (a pair of negative zeros gives +0).
TEST(MixToMono, StereoPairsGiveTheBitsOfTheirOwnMean) {
    const float pairs[][2] = {{-0.0f, -0.0f}, {1e-45f, 1e-45f},
                              {3e38f, 3e38f}, {0.1f, 0.2f},
                              {-1.0f, 1.0f},  {std::numeric_limits<float>::infinity(), 1.0f}};
    // Putting 0 to 7 plain pairs in front moves the special ones through different places in a
    // block.
    for (size_t shift = 0; shift < 8; ++shift) {
        std::vector<float> stereo(2 * shift, 0.25f);
        for (const auto& pair : pairs) stereo.insert(stereo.end(), {pair[0], pair[1]});
        const std::vector<float> mono = mix_to_mono(stereo, 2);
        ASSERT_EQ(mono.size(), stereo.size() / 2);
        for (size_t i = 0; i < mono.size(); ++i) {
            // Compares bits because == holds -0 and +0 equal.
            EXPECT_EQ(std::bit_cast<uint32_t>(mono[i]),
                      std::bit_cast<uint32_t>(group_mean(&stereo[2 * i], 2)))
                << "pair " << i << " after " << shift;
        }
    }
}

}  // namespace
}  // namespace murmo
