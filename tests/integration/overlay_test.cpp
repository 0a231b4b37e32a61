// The overlay as the set-up step leaves it on the test desktop (one
// 1920 × 1080 monitor at scale 1): placed from "overlay.json" or at the
// bottom centre, 200 × 200, shown above everything, without decorations or
// a taskbar entry, and without taking the keyboard focus from "main".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace murmo::test {
namespace {

constexpr int kOrbSide = 200;
// (1920 − 200) / 2 and 1080 − 200 − 40.
constexpr int kDefaultX = 860;
constexpr int kDefaultY = 840;

struct PlacementCase {
    std::string name;
    std::optional<std::string> file;  // the content of "overlay.json"
    int x = kDefaultX;
    int y = kDefaultY;
};

class OverlayPlacement : public ::testing::TestWithParam<PlacementCase> {
  protected:
    void SetUp() override {
        display_ = open_display();
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
    }

    fs::path position_file() const { return home_.murmo_dir() / "overlay.json"; }
    Display* display() const { return display_.get(); }

    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
};

TEST_P(OverlayPlacement, ShowsTheOrbInPlaceWithoutTakingTheFocus) {
    const PlacementCase& param = GetParam();
    if (param.file) {
        write_file(position_file(), *param.file);
    }
    Process& murmo = guard_.add(launch(home_));
    ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted)) << "stderr:\n"
                                                          << read_file(murmo.stderr_path) << "\nlog:\n"
                                                          << read_file(home_.log_path());

    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    const auto overlay = wait_for_window(display(), murmo.pid, kOverlayTitle);
    ASSERT_TRUE(main && overlay);
    ASSERT_TRUE(wait_until([&] { return is_viewable(display(), *overlay); })) << "the overlay is not shown";
    // The window manager may still be settling it: wait for the place, then
    // look at everything at once.
    wait_until([&] {
        const Rect orb = client_rect(display(), *overlay);
        return orb.x == param.x && orb.y == param.y;
    });
    const Rect orb = client_rect(display(), *overlay);
    EXPECT_EQ(orb.x, param.x);
    EXPECT_EQ(orb.y, param.y);
    EXPECT_EQ(orb.width, kOrbSide);
    EXPECT_EQ(orb.height, kOrbSide);

    EXPECT_EQ(motif_decorations(display(), *overlay), std::optional<bool>(false));
    EXPECT_TRUE(has_net_wm_state(display(), *overlay, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has_net_wm_state(display(), *overlay, "_NET_WM_STATE_SKIP_TASKBAR"));

    // "main" keeps the focus it was created with.
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == *main; })) << "\"main\" is not focused";
    EXPECT_NE(active_window(display()), *overlay);

    // The file is read at start, never written there.
    if (param.file) {
        EXPECT_EQ(read_file(position_file()), *param.file);
    } else {
        EXPECT_FALSE(fs::exists(position_file()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OverlayPlacement,
    ::testing::Values(PlacementCase{"NoFile", std::nullopt},
                      PlacementCase{"SavedPosition", R"({"x":300,"y":120})", 300, 120},
                      // Other members are ignored; blanks and line breaks may follow.
                      PlacementCase{"OtherOrderAndExtraMember", "{\"y\":50,\"x\":64,\"pinned\":true}\r\n", 64,
                                    50},
                      // Held on the monitor: (5000, −20) is placed at (1720, 0).
                      PlacementCase{"OutsideTheMonitor", R"({"x":5000,"y":-20})", 1920 - kOrbSide, 0},
                      // The low 32 bits of 2^32 + 100.
                      PlacementCase{"HugeNumber", R"({"x":4294967396,"y":10})", 100, 10},
                      PlacementCase{"Fraction", R"({"x":100.0,"y":50})"},
                      PlacementCase{"WrongKind", R"({"x":"100","y":50})"},
                      PlacementCase{"TrailingText", R"({"x":100,"y":50} x)"},
                      PlacementCase{"MissingMember", R"({"x":100})"},
                      PlacementCase{"NotAnObject", "[100,50]"}),
    [](const ::testing::TestParamInfo<PlacementCase>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace murmo::test
