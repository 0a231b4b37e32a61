#include "shell/window_icon.h"

#include <algorithm>
#include <cmath>

namespace murmo::shell {
namespace {

// The orb leaves a margin of one pixel in 32 on every side.
constexpr double kMarginPerSide = 1.0 / 32.0;
constexpr double kLight[3] = {214, 204, 255};
constexpr double kDeep[3] = {88, 62, 214};

}  // namespace

// A radial gradient from a light centre to a deep rim, with a one-pixel
// soft edge.
RgbaImage draw_window_icon(uint32_t side) {
    RgbaImage icon;
    icon.width = side;
    icon.height = side;
    icon.rgba.resize(static_cast<size_t>(side) * side * 4);
    const double centre = side / 2.0;
    const double radius = side / 2.0 - side * kMarginPerSide;
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            const double distance = std::sqrt(dx * dx + dy * dy);
            const double coverage = std::clamp(radius - distance + 0.5, 0.0, 1.0);
            // The highlight sits up and to the left, like light from above.
            const double hx = dx + radius * 0.3;
            const double hy = dy + radius * 0.3;
            const double mix = std::clamp(std::sqrt(hx * hx + hy * hy) / (radius * 1.3), 0.0, 1.0);
            uint8_t* pixel = &icon.rgba[(static_cast<size_t>(y) * side + x) * 4];
            for (int c = 0; c < 3; ++c) {
                pixel[c] = static_cast<uint8_t>(std::lround(kLight[c] + (kDeep[c] - kLight[c]) * mix));
            }
            pixel[3] = static_cast<uint8_t>(std::lround(coverage * 255));
        }
    }
    return icon;
}

}  // namespace murmo::shell
