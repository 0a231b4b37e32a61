#include "audio/mono.h"

#include <algorithm>

namespace murmo {

std::vector<float> mix_to_mono(std::span<const float> interleaved, uint16_t channels) {
    if (channels <= 1) return {interleaved.begin(), interleaved.end()};
    std::vector<float> frame;
    frame.reserve((interleaved.size() + channels - 1) / channels);
    for (std::size_t start = 0; start < interleaved.size(); start += channels) {
        const std::size_t length = std::min<std::size_t>(channels, interleaved.size() - start);
        frame.push_back(group_mean(interleaved.data() + start, length));
    }
    return frame;
}

}  // namespace murmo
