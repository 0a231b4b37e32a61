// The overlay on the test desktop (one 1920 × 1080 monitor at scale 1), with
// its real page. As the set-up step leaves it: placed from "overlay.json" or
// at the bottom centre, 200 × 200, shown above everything, without
// decorations or a taskbar entry, and without taking the keyboard focus from
// "main". Then what the user and the desktop do to it: minimizing it or
// showing the desktop, dragging it with the pointer, clicking it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"
#include "integration/overlay_page.h"

namespace murmo::test {
namespace {

struct PlacementCase {
    std::string name;
    std::optional<std::string> file;  // the content of "overlay.json"
    int x = kDefaultOrbX;
    int y = kDefaultOrbY;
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

// ---- What the desktop and the user do to the overlay -------------------------------

const std::vector<std::string> kIdleEvents = {"overlay:idle"};
// Each step of a drag by hand.
constexpr int kDragSteps = 12;
constexpr Millis kDragStepPause{30};

class OverlayEvents : public OverlayProgramTest {
  protected:
    void start() { ASSERT_NO_FATAL_FAILURE(OverlayProgramTest::start(kIdleEvents)); }
    void start_target() { ASSERT_NO_FATAL_FAILURE(OverlayProgramTest::start_target("entry", true)); }

    // Runs `pressed`, checking all along that once the overlay has taken the
    // focus, the user's application does not get it back meanwhile.
    void expect_no_give_back_while(const std::function<void()>& pressed) {
        bool given_back = false;
        std::atomic<bool> done{false};
        std::thread watch([&] {
            const DisplayPtr own = open_display();
            bool overlay_focused = false;
            while (!done.load()) {
                const XWindow active = active_window(own.get());
                overlay_focused = overlay_focused || active == overlay_;
                given_back = given_back || (overlay_focused && active == target_.window);
                std::this_thread::sleep_for(Millis(5));
            }
        });
        pressed();
        done.store(true);
        watch.join();
        EXPECT_FALSE(given_back) << "the focus went back while the button was held";
    }
};

struct MinimizeCase {
    std::string name;
    std::vector<std::string> command;
};

class OverlayMinimized : public OverlayEvents, public ::testing::WithParamInterface<MinimizeCase> {};

TEST_P(OverlayMinimized, ComesBackByItself) {
    start();
    ASSERT_EQ(run(GetParam().command).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !is_viewable(display(), overlay_); }))
        << "the desktop did not hide it";

    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), overlay_); }, kWatchdogTimeout))
        << "the overlay stayed hidden";
    EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); }))
        << describe(client_rect(display(), overlay_));
    EXPECT_TRUE(takes_the_pointer(display(), overlay_));
    const auto records = read_log(home_.log_path());
    EXPECT_EQ(count_records(records, kRestoredLine), 1u);
    // Once back, it stays: no further restores.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(count_records(read_log(home_.log_path()), kRestoredLine), 1u);
    EXPECT_TRUE(is_viewable(display(), overlay_));
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, OverlayMinimized,
    ::testing::Values(MinimizeCase{"Minimize",
                                   {"xdotool", "search", "--name", "^Murmo Overlay$", "windowminimize"}},
                      // Show Desktop: openbox unmaps every window and leaves WM_STATE Normal.
                      MinimizeCase{"ShowDesktop", {"wmctrl", "-k", "on"}}),
    [](const ::testing::TestParamInfo<MinimizeCase>& case_info) { return case_info.param.name; });

// Long enough for the watchdog to look twice, every 3 s.
constexpr Millis kSeveralWatchdogRounds{7000};

// Switches the desktop to `workspace`, as a pager does, and waits for it.
bool show_workspace(Display* display, unsigned long workspace) {
    return run({"wmctrl", "-s", std::to_string(workspace)}).exit_code == 0 &&
           wait_until([&] { return current_workspace(display) == workspace; });
}

// The first workspace shown again when a case ends, however it ends.
struct FirstWorkspaceAfterwards {
    Display* display;
    ~FirstWorkspaceAfterwards() { (void)show_workspace(display, 0); }
};

// The orb goes with the user to every workspace, and stays on all of them
// through a game and a restart. The watchdog acts only on what the user's
// own workspace hides: it brings back an overlay minimized there, and
// leaves alone one that another workspace keeps (the user may send it to a
// single one through the window manager).
TEST_F(OverlayEvents, IsOnEveryWorkspaceAndTheWatchdogWatchesTheShownOne) {
    const FirstWorkspaceAfterwards first_afterwards{display()};
    start();
    EXPECT_EQ(window_workspace(display(), overlay_), kAllWorkspaces);
    ASSERT_TRUE(show_workspace(display(), 1));
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), overlay_); }))
        << "the orb is not on the second workspace";

    const auto on_this_workspace = [&](const Rect& shape) {
        return wait_until(
            [&] { return is_viewable(display(), overlay_) && shows(display(), overlay_, shape); });
    };
    ASSERT_EQ(runner_.call("activate_toy_mode").value("ok", false), true);
    EXPECT_TRUE(on_this_workspace(kWholeDesktop)) << describe(client_rect(display(), overlay_));
    ASSERT_EQ(runner_.call("exit_toy_mode").value("ok", false), true);
    EXPECT_TRUE(on_this_workspace(kIdleOrb)) << describe(client_rect(display(), overlay_));
    EXPECT_EQ(window_workspace(display(), overlay_), kAllWorkspaces) << "lost after a game";

    stop(*runner_.process);
    start();
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_EQ(window_workspace(display(), overlay_), kAllWorkspaces) << "lost after a restart";
    EXPECT_TRUE(on_this_workspace(kIdleOrb)) << describe(client_rect(display(), overlay_));
    // A few of the watchdog's rounds on this workspace: nothing to restore.
    std::this_thread::sleep_until(restarted + kSeveralWatchdogRounds);
    EXPECT_EQ(count_records(read_log(home_.log_path()), kRestoredLine), 0u) << read_file(home_.log_path());

    ASSERT_EQ(run({"xdotool", "search", "--name", "^Murmo Overlay$", "windowminimize"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return !is_viewable(display(), overlay_); })) << "not minimized";
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), overlay_); }, kWatchdogTimeout))
        << "the overlay minimized on the second workspace stayed hidden";
    EXPECT_EQ(count_records(read_log(home_.log_path()), kRestoredLine), 1u);

    // Sent to the first workspace alone: out of sight here, by the user's will.
    ASSERT_EQ(run({"wmctrl", "-i", "-r", std::to_string(overlay_), "-t", "0"}).exit_code, 0);
    ASSERT_TRUE(wait_until([&] { return window_workspace(display(), overlay_) == 0ul; }));
    ASSERT_TRUE(wait_until([&] { return !is_viewable(display(), overlay_); }));
    std::this_thread::sleep_for(kSeveralWatchdogRounds);
    EXPECT_EQ(count_records(read_log(home_.log_path()), kRestoredLine), 1u) << read_file(home_.log_path());
    EXPECT_FALSE(is_viewable(display(), overlay_));
    ASSERT_TRUE(show_workspace(display(), 0));
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), overlay_); })) << "not there on its workspace";
}

TEST_F(OverlayEvents, DraggedOrbIsSavedAndUsedAtTheNextStart) {
    start();
    start_target();
    // The program's own placements (set-up, the page's first idle orb) never
    // reach the file.
    EXPECT_FALSE(fs::exists(position_file())) << read_file(home_.log_path());

    const int from_x = kDefaultOrbX + kOrbSide / 2;
    const int from_y = kDefaultOrbY + kOrbSide / 2;
    const int dx = -600;
    const int dy = -500;
    expect_no_give_back_while([&] {
        move_pointer(display(), from_x, from_y);
        press_left_button(display(), true);
        for (int step = 1; step <= kDragSteps; ++step) {
            std::this_thread::sleep_for(kDragStepPause);
            move_pointer(display(), from_x + dx * step / kDragSteps, from_y + dy * step / kDragSteps);
        }
        // The window manager follows the pointer to the end before the release.
        EXPECT_TRUE(wait_until([&] {
            const Rect area = client_rect(display(), overlay_);
            return area.x == kDefaultOrbX + dx && area.y == kDefaultOrbY + dy;
        })) << describe(client_rect(display(), overlay_));
        std::this_thread::sleep_for(kGiveBackWindow);
    });
    press_left_button(display(), false);

    const std::string saved =
        R"({"x":)" + std::to_string(kDefaultOrbX + dx) + R"(,"y":)" + std::to_string(kDefaultOrbY + dy) + "}";
    EXPECT_TRUE(wait_until([&] {
        return fs::exists(position_file()) && read_file(position_file()) == saved;
    })) << (fs::exists(position_file()) ? read_file(position_file()) : "(no file)");
    // The release ends the give-back's wait.
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == target_.window; }))
        << "the focus did not go back";
    EXPECT_TRUE(wait_until([&] { return give_backs(home_) == 1u; }));

    // The next start puts the orb there, and writes nothing.
    stop(*runner_.process);
    const auto written = fs::last_write_time(position_file());
    start();
    EXPECT_TRUE(wait_until([&] {
        return shows(display(), overlay_, {kDefaultOrbX + dx, kDefaultOrbY + dy, kOrbSide, kOrbSide});
    })) << describe(client_rect(display(), overlay_));
    std::this_thread::sleep_for(kGiveBackWindow);
    EXPECT_EQ(read_file(position_file()), saved);
    EXPECT_EQ(fs::last_write_time(position_file()), written);

    // The page following the pointer by hand, when the window manager's drag
    // did not take over, is the user's drag as well.
    const json follow =
        runner_.call("plugin:window|set_position",
                     {{"label", "overlay"}, {"value", {{"Physical", {{"x", 500}, {"y", 300}}}}}});
    EXPECT_EQ(follow.value("ok", false), true) << follow.dump();
    EXPECT_TRUE(wait_until([&] { return read_file(position_file()) == R"({"x":500,"y":300})"; }))
        << read_file(position_file());
}

TEST_F(OverlayEvents, ClickOnTheOrbGivesTheFocusBackAfterTheReleaseOnce) {
    start();
    start_target();
    const int x = kDefaultOrbX + kOrbSide / 2;
    const int y = kDefaultOrbY + kOrbSide / 2;
    const size_t before = give_backs(home_);

    expect_no_give_back_while([&] {
        move_pointer(display(), x, y);
        press_left_button(display(), true);
        EXPECT_TRUE(wait_until([&] { return active_window(display()) == overlay_; }))
            << "the click did not focus the overlay";
        std::this_thread::sleep_for(kGiveBackWindow);
    });
    press_left_button(display(), false);
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == target_.window; }))
        << "the focus did not go back";
    // Its log line follows the activation.
    EXPECT_TRUE(wait_until([&] { return give_backs(home_) == before + 1; }));

    // Two quick clicks: one give-back.
    click_at(display(), x, y);
    std::this_thread::sleep_for(Millis(40));
    click_at(display(), x, y);
    EXPECT_TRUE(wait_until([&] { return give_backs(home_) >= before + 2; })) << "no give-back";
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == target_.window; }));
    std::this_thread::sleep_for(kGiveBackWindow);
    EXPECT_EQ(give_backs(home_), before + 2) << read_file(home_.log_path());
    // A click is no drag: the file is never written.
    EXPECT_FALSE(fs::exists(position_file()));
}

}  // namespace
}  // namespace murmo::test
