// Toy mode through the real program on the test desktop: entered from the
// tray and from the overlay's own menu, played over the whole monitor with
// the focus, interrupted by a dictation and resumed afterwards, and left with
// Escape. The overlay page is the real one, read through test_page_query.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "integration/overlay_page.h"

namespace murmo::test {
namespace {

// A spot of the layer away from the ball, which starts at the bottom centre,
// and from the game's bar at the top.
constexpr int kEmptySpotX = 300;
constexpr int kEmptySpotY = 500;
// The menu's buttons grow to this side as the menu opens.
constexpr double kMenuButtonSide = 42;

const std::vector<std::string> kEvents = {"hotkey:record-start", "overlay:enter-toy-mode", "paste:done",
                                          "overlay:idle"};

class ToyMode : public SpokenDictationTest {
  protected:
    void start() {
        ASSERT_NO_FATAL_FAILURE(SpokenDictationTest::start(kEvents));
        ASSERT_NO_FATAL_FAILURE(start_target("entry", true));
    }

    // The overlay is the game's layer: the whole monitor, taking the pointer
    // and holding the focus.
    void expect_game_layer(const char* how) {
        EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kWholeDesktop); }))
            << how << ": " << describe(client_rect(display(), overlay_));
        EXPECT_TRUE(wait_until([&] { return active_window(display()) == overlay_; }))
            << how << ": not active";
        EXPECT_TRUE(takes_the_pointer(display(), overlay_)) << how;
        EXPECT_TRUE(wait_until([&] { return has_class(overlay_element(runner_, "body"), "toy-active"); }))
            << how << ": the page shows no game";
    }

    // Over the time a wrongly started give-back would take, the layer keeps
    // the focus and no give-back is logged.
    void expect_focus_kept(const char* how) {
        const size_t before = give_backs(home_);
        bool kept = true;
        wait_until(
            [&] {
                kept = kept && active_window(display()) == overlay_;
                return !kept;
            },
            kGiveBackWindow);
        EXPECT_TRUE(kept) << how << ": the focus went away";
        EXPECT_EQ(give_backs(home_), before) << how;
    }

    void press_escape() {
        send_key(display(), "Escape", true);
        send_key(display(), "Escape", false);
    }

    void expect_idle_orb(const char* how) {
        EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); }))
            << how << ": " << describe(client_rect(display(), overlay_));
        EXPECT_TRUE(wait_for_idle_orb(runner_, kEventTimeout)) << how;
        EXPECT_TRUE(takes_the_pointer(display(), overlay_)) << how;
    }
};

TEST_F(ToyMode, EnteredFromTrayAndMenuPlayedInterruptedResumedAndLeft) {
    start();

    // The tray's play entry.
    ASSERT_EQ(runner_.call("test_tray_menu", {{"id", "play"}}).value("ok", false), true);
    expect_game_layer("tray");
    EXPECT_EQ(seen("overlay:enter-toy-mode"), 1u);
    for (const json& event : recorded_events(*runner_.process)) {
        if (event["event"] == "overlay:enter-toy-mode") {
            EXPECT_TRUE(event["payload"].is_null());
        }
    }
    press_escape();
    expect_idle_orb("Escape after the tray");

    // A real click on the menu's 🎾, over the user's application: the click
    // focuses the overlay, and the game that starts keeps the focus.
    ASSERT_TRUE(activate_window(display(), target_.window));
    // The pointer comes to the orb from the user's application. The game
    // ended under it, and a page still busy with the game's last frames may
    // take the pointer's leaving and its coming back for one move.
    const Rect target = client_rect(display(), target_.window);
    move_pointer(display(), target.x + target.width / 2, target.y + target.height / 2);
    ASSERT_TRUE(wait_until([&] { return !overlay_element(runner_, ".wrap:hover"); }))
        << "the page still feels the pointer over the orb";
    move_pointer(display(), kIdleOrb.x + kOrbSide / 2, kIdleOrb.y + kOrbSide / 2);
    ASSERT_TRUE(wait_until([&] { return has_class(overlay_element(runner_, ".wrap"), "menu-open"); }))
        << "the menu did not open";
    // Clicked where it comes to rest, full size, once the menu has opened.
    std::optional<json> play;
    ASSERT_TRUE(wait_until([&] {
        play = overlay_element(runner_, "#rb-play");
        return play && (*play)["box"]["width"].get<double>() >= kMenuButtonSide - 0.5;
    })) << (play ? play->dump() : "no #rb-play");
    const auto [play_x, play_y] = screen_centre(display(), overlay_, *play);
    const size_t before_click = give_backs(home_);
    click_at(display(), play_x, play_y);
    expect_game_layer("menu");
    expect_focus_kept("menu");
    EXPECT_EQ(give_backs(home_), before_click);

    // A click on the layer: it stays active, nothing is given back.
    click_at(display(), kEmptySpotX, kEmptySpotY);
    expect_focus_kept("click on the layer");

    // A dictation during the game: the layer lets the pointer through while
    // recording, the text reaches the user's application, and the game comes
    // back over the whole monitor with the focus.
    const size_t idle_before = seen("overlay:idle");
    dictate([&] {
        EXPECT_TRUE(wait_until([&] { return lets_the_pointer_through(display(), overlay_); }))
            << "the layer catches the pointer while recording";
        EXPECT_TRUE(shows(display(), overlay_, kWholeDesktop)) << describe(client_rect(display(), overlay_));
    });
    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", idle_before + 1, kDictationTimeout))
        << read_file(home_.log_path());
    EXPECT_EQ(seen("paste:done"), 1u);
    EXPECT_TRUE(wait_until([&] { return test_window_text(target_) == kFinalText; }))
        << "the entry holds '" << test_window_text(target_) << "'";
    expect_game_layer("after the dictation");
    // Tennis, with a new streak (the record depends on how the game went).
    const std::string score =
        overlay_element(runner_, "#toy-score").value_or(json::object()).value("text", "");
    EXPECT_TRUE(score.starts_with("🎾 Sequência: 0  •  🏆 Recorde: ")) << score;

    // Escape: the orb at its place.
    press_escape();
    expect_idle_orb("Escape");
    EXPECT_FALSE(fs::exists(position_file())) << "a placement of toy mode was saved as the orb's place";
}

// ---- Benchmark: run by scripts/run-benchmarks.sh ------------------------------------------

constexpr Millis kTennisMeasure{10000};
// Where the menu's 🎾 opens above the idle orb's centre.
constexpr int kPlayButtonRise = 62;
constexpr Millis kMenuOpening{1200};
// The player's racket circles over the layer at about 100 moves a second.
constexpr Millis kPlayerStep{10};
constexpr int kCircleRadius = 300;

// The program users run, its tennis entered from the orb's menu, with the
// racket kept moving: the CPU of its processes, of the compositor and of the
// X server, and the frames that reach the screen.
TEST_F(ToyMode, DISABLED_ReportTennisCpuAndFrameRate) {
    Process& murmo = guard_.add(launch(home_));
    ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted));
    const auto overlay = wait_for_window(display(), murmo.pid, kOverlayTitle);
    ASSERT_TRUE(overlay && wait_until([&] { return shows(display(), *overlay, kIdleOrb); }));
    const int centre_x = kIdleOrb.x + kOrbSide / 2;
    const int centre_y = kIdleOrb.y + kOrbSide / 2;
    ASSERT_TRUE(wait_until(
        [&] {
            move_pointer(display(), centre_x, centre_y);
            std::this_thread::sleep_for(kMenuOpening);
            click_at(display(), centre_x, centre_y - kPlayButtonRise);
            return wait_until([&] { return shows(display(), *overlay, kWholeDesktop); }, Millis(2000));
        },
        Millis(20000)))
        << "tennis did not start";
    std::this_thread::sleep_for(Millis(1000));

    std::atomic<bool> playing{true};
    std::thread player([&] {
        const DisplayPtr own = open_display();
        for (int step = 0; playing.load(); ++step) {
            const double angle = step * 0.05;
            move_pointer(own.get(), kDesktopWidth / 2 + static_cast<int>(kCircleRadius * std::cos(angle)),
                         kDesktopHeight / 2 + static_cast<int>(kCircleRadius * std::sin(angle)));
            std::this_thread::sleep_for(kPlayerStep);
        }
    });
    std::vector<pid_t> pids = process_tree(murmo.pid);
    const size_t program_count = pids.size();
    // What the desktop does with the frames: the compositor, and the X
    // server that takes each frame and composites it.
    for (const char* desktop : {"xcompmgr", "Xvfb"}) {
        if (const auto pid = desktop_process(desktop)) pids.push_back(*pid);
    }
    const CpuSample from = sample_cpu(pids);
    const DisplayPtr frames_display = open_display();
    const int frames = count_frames(frames_display.get(), *overlay, kTennisMeasure);
    const CpuSample to = sample_cpu(pids);
    playing.store(false);
    player.join();
    print_cpu("tennis 1920x1080", from, to, program_count);
    std::printf("BENCH tennis 1920x1080: %.1f frames per second reached the screen\n",
                frames / std::chrono::duration<double>(kTennisMeasure).count());
}

}  // namespace
}  // namespace murmo::test
