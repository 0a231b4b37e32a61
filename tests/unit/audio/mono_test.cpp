#include "audio/mono.h"

#include <gtest/gtest.h>

#include <vector>

namespace murmo {
namespace {

TEST(MixToMono, AveragesRunsOfChannels) {
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f, 0.5f}, 2),
              (std::vector<float>{0.3f, 0.0f, 0.5f}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.3f, 0.6f, 0.9f}, 3),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f}, 1), (std::vector<float>{0.2f, 0.4f}));
    EXPECT_EQ(mix_to_mono(std::vector<float>{0.2f, 0.4f}, 0), (std::vector<float>{0.2f, 0.4f}));
}

}  // namespace
}  // namespace murmo
