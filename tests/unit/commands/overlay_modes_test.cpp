// The overlay's shapes and the rule that tells a user's drag from the
// program's own moves: pure arithmetic on a monitor's size, scale and origin.
#include "commands/overlay_modes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/overlay_events.h"
#include "commands/overlay_position.h"

namespace murmo::commands {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;

// Shapes and positions are compared as text, so a failed check prints readable coordinates.
std::string text(const OverlayShape& shape) {
    return std::to_string(shape.size.width) + "x" + std::to_string(shape.size.height) + " at (" +
           std::to_string(shape.position.x) + ", " + std::to_string(shape.position.y) + ")";
}

std::string text(const std::optional<PhysicalPosition>& position) {
    return position ? "(" + std::to_string(position->x) + ", " + std::to_string(position->y) + ")" : "none";
}

// The saved place is shared by the whole process and is read by idle_orb_shape, so it is set under
// its mutex before a shape is computed.
void set_saved(std::optional<PhysicalPosition> position) {
    std::lock_guard lock(saved_overlay_position.mutex);
    saved_overlay_position.position = position;
}

const Monitor kFullHd{{0, 0}, {1920, 1080}, 1.0};
// 2880 / 1.5 = 1920 and 1620 / 1.5 = 1080: the same logical size as kFullHd, so differing results
// come from the scale alone.
const Monitor kScaled{{0, 0}, {2880, 1620}, 1.5};
// A second monitor to the right of the first, lower down.
const Monitor kSecond{{1920, 200}, {1920, 1080}, 1.0};

struct ShapeCase {
    const char* name;
    Monitor monitor;
    std::optional<PhysicalPosition> saved;  // relative to the monitor
    std::string idle;
    std::string popup;
    std::string toy;
};

TEST(OverlayShapes, IdleOrbPopupAndToyLayerOnTheOverlaysMonitor) {
    // The orb is centred 40 logical pixels above the bottom: (1920 - 200) / 2 = 860 and 1080 - 200
    // - 40 = 840. The popup keeps 60: (1920 - 430) / 2 = 745 and 1080 - 260 - 60 = 760. Sizes and
    // gaps grow with the scale, and the popup's 1117.5 is cut to 1117. A saved place moves the orb
    // only: x = 5000 is held at 1920 - 200 = 1720, plus the origin's 1920 gives 3640.
    const std::vector<ShapeCase> cases = {
        {"1920x1080 at scale 1", kFullHd, std::nullopt, "200x200 at (860, 840)", "430x260 at (745, 760)",
         "1920x1080 at (0, 0)"},
        {"2880x1620 at scale 1.5", kScaled, std::nullopt, "300x300 at (1290, 1260)",
         "645x390 at (1117, 1140)", "2880x1620 at (0, 0)"},
        {"second monitor", kSecond, std::nullopt, "200x200 at (2780, 1040)", "430x260 at (2665, 960)",
         "1920x1080 at (1920, 200)"},
        {"saved place", kFullHd, PhysicalPosition{300, 120}, "200x200 at (300, 120)", "430x260 at (745, 760)",
         "1920x1080 at (0, 0)"},
        // The saved place is relative to the monitor, and held inside it.
        {"saved place on the second monitor", kSecond, PhysicalPosition{300, 120}, "200x200 at (2220, 320)",
         "430x260 at (2665, 960)", "1920x1080 at (1920, 200)"},
        {"saved place off the monitor", kSecond, PhysicalPosition{5000, -20}, "200x200 at (3640, 200)",
         "430x260 at (2665, 960)", "1920x1080 at (1920, 200)"},
        // Smaller than the popup: it hangs off the top-left, as the arithmetic gives.
        {"tiny monitor", Monitor{{0, 0}, {300, 200}, 1.0}, std::nullopt, "200x200 at (50, -40)",
         "430x260 at (-65, -120)", "300x200 at (0, 0)"},
    };
    for (const ShapeCase& shape_case : cases) {
        set_saved(shape_case.saved);
        EXPECT_EQ(text(idle_orb_shape(shape_case.monitor)), shape_case.idle) << shape_case.name;
        EXPECT_EQ(text(paste_popup_shape(shape_case.monitor)), shape_case.popup) << shape_case.name;
        EXPECT_EQ(text(toy_layer_shape(shape_case.monitor)), shape_case.toy) << shape_case.name;
    }
    // Clears the shared place again, so later tests in this process do not inherit the last case.
    set_saved(std::nullopt);
}

// moved_to is in desktop coordinates, while saved has the monitor's origin taken off. "none" means
// the move must not be stored.
struct MoveCase {
    const char* name;
    PhysicalPosition moved_to;
    bool toy_mode;
    std::optional<Monitor> monitor;
    std::string saved;  // what is left to save, relative to the monitor
};

TEST(OverlayMoves, ProgramsOwnMovesAndToyModeAreNotSavedTheRestIsMonitorRelative) {
    // The last 8 placements, oldest first, as remember_overlay_position keeps them.
    const std::vector<PhysicalPosition> own = {{0, 0},       {860, 840}, {745, 760}, {300, 120},
                                               {2780, 1040}, {10, 10},   {20, 20},   {30, 30}};
    // A move counts as the program's own when both axes lie within 2 pixels of the same placement;
    // 3 pixels on one axis already make it a drag. On the second monitor (2400, 700) becomes 2400
    // - 1920 = 480 and 700 - 200 = 500. With no monitor known, the position is kept as it is.
    const std::vector<MoveCase> cases = {
        {"exactly a placement", {860, 840}, false, kFullHd, "none"},
        {"2 px off on both axes", {862, 838}, false, kFullHd, "none"},
        {"2 px off the oldest", {2, -2}, false, kFullHd, "none"},
        {"2 px off the newest", {32, 28}, false, kFullHd, "none"},
        {"3 px off on one axis", {863, 840}, false, kFullHd, "(863, 840)"},
        {"3 px off on the other", {860, 837}, false, kFullHd, "(860, 837)"},
        {"a drag elsewhere", {400, 500}, false, kFullHd, "(400, 500)"},
        {"toy mode", {400, 500}, true, kFullHd, "none"},
        {"toy mode at a placement", {0, 0}, true, kFullHd, "none"},
        {"on the second monitor", {2400, 700}, false, kSecond, "(480, 500)"},
        {"a placement on the second monitor", {2781, 1041}, false, kSecond, "none"},
        {"monitor unknown", {400, 500}, false, std::nullopt, "(400, 500)"},
    };
    for (const MoveCase& move : cases) {
        EXPECT_EQ(text(position_to_save(move.moved_to, own, move.toy_mode, move.monitor)), move.saved)
            << move.name;
    }
}

TEST(OverlayMoves, OnlyTheLastEightPlacementsCount) {
    {
        // Earlier tests may have left placements in this shared list. The block releases the mutex
        // before the calls below work on the same list.
        std::lock_guard lock(programmatic_positions.mutex);
        programmatic_positions.positions.clear();
    }
    // Nine placements from x = 0 to 800 go into a list of eight, which pushes out x = 0. At 100
    // pixels apart, far beyond the 2-pixel tolerance, a position can match only its own entry.
    for (int32_t i = 0; i < 9; ++i) {
        remember_overlay_position({i * 100, 0});
    }
    const std::vector<PhysicalPosition> own = remembered_overlay_positions();
    EXPECT_EQ(own.size(), kProgrammaticPositionsKept);
    EXPECT_EQ(text(position_to_save({0, 0}, own, false, kFullHd)), "(0, 0)") << "the ninth-last is forgotten";
    EXPECT_EQ(text(position_to_save({100, 0}, own, false, kFullHd)), "none");
    EXPECT_EQ(text(position_to_save({800, 0}, own, false, kFullHd)), "none");
}

}  // namespace
}  // namespace murmo::commands
