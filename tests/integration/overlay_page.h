#pragma once
// What the overlay tests share: the real overlay page read through the test
// build's test_page_query, the overlay window as an X client sees it, and the
// user's application whose focus the overlay must give back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "integration/page_query.h"

namespace murmo::test {

using json = nlohmann::ordered_json;

inline constexpr int kOrbSide = 200;
// (1920 − 200) / 2 and 1080 − 200 − 40: the idle orb with no saved place.
inline constexpr int kDefaultOrbX = 860;
inline constexpr int kDefaultOrbY = 840;
inline constexpr int kDesktopWidth = 1920;
inline constexpr int kDesktopHeight = 1080;
inline const Rect kIdleOrb{kDefaultOrbX, kDefaultOrbY, kOrbSide, kOrbSide};
// The rescue popup at scale 1 on 1920 × 1080.
inline const Rect kPopup{745, 760, 430, 260};
inline const Rect kWholeDesktop{0, 0, kDesktopWidth, kDesktopHeight};
// Recording, processing and pasting, with the fake backend answering at once.
inline constexpr Millis kDictationTimeout{20000};
// The watchdog looks every 3 s.
inline constexpr Millis kWatchdogTimeout{8000};
// How long a give-back that was wrongly started would take to show: the
// 120 ms after the release and a few button polls, with room to spare.
inline constexpr Millis kGiveBackWindow{700};

inline constexpr std::string_view kRestoreLine = "[foco] restore:";
inline constexpr std::string_view kRestoredLine = "Overlay minimizado (Win+D?) — restaurando";

// {classes, text, box} of the first element of the overlay page that matches
// `selector`; none when nothing matches or the query failed.
inline std::optional<json> overlay_element(CommandRunner& runner, std::string_view selector) {
    return page_element(runner, "overlay", selector);
}

// The page has started and shows the idle orb.
inline bool wait_for_idle_orb(CommandRunner& runner, Millis timeout = kStartTimeout) {
    return wait_until([&] { return has_class(overlay_element(runner, "#orb"), "idle-mode"); }, timeout);
}

inline bool shows(Display* display, XWindow window, const Rect& expected) {
    const Rect area = client_rect(display, window);
    return area.x == expected.x && area.y == expected.y && area.width == expected.width &&
           area.height == expected.height;
}

inline std::string describe(const Rect& area) {
    return std::to_string(area.width) + "x" + std::to_string(area.height) + " at (" + std::to_string(area.x) +
           ", " + std::to_string(area.y) + ")";
}

// Whether every pointer event lands on the window: its input shape is one
// rectangle covering all of it. (An empty shape lets them all through.)
inline bool takes_the_pointer(Display* display, XWindow window) {
    const Rect area = client_rect(display, window);
    const std::vector<Rect> shape = input_shape(display, window);
    return shape.size() == 1 && shape[0].x == 0 && shape[0].y == 0 && shape[0].width == area.width &&
           shape[0].height == area.height;
}

inline bool lets_the_pointer_through(Display* display, XWindow window) {
    return input_shape(display, window).empty();
}

// How many give-backs the log holds.
inline size_t give_backs(const TestHome& home) {
    return count_records(read_log(home.log_path()), kRestoreLine);
}

// ---- Dictations ---------------------------------------------------------------------

// What is said into the microphone, and what the fake backend makes of it.
inline constexpr const char* kSpoken = "olá mundo, este é um teste de ditado";
inline constexpr const char* kFinalText = "Olá mundo, este é um teste de ditado.";

// A signed-in user whose every recording the fake backend transcribes as
// kFinalText (after `delay_ms`); `home`'s configuration and session point
// there.
inline void serve_dictations(murmo::testing::FakeBackend& backend, const TestHome& home, int delay_ms = 0) {
    // Valid for a day, so the refresh thread leaves the session alone.
    const std::string jwt = jwt_expiring_tomorrow("ditado");
    constexpr const char* kAnonKey = "chave-anonima";
    nlohmann::json answer = murmo::testing::transcription_answer(kSpoken, kFinalText);
    answer["delay_ms"] = delay_ms;
    backend.configure({{"jwt", jwt}, {"anon_key", kAnonKey}, {"transcribe", answer}});
    home.write_backend_config(backend.base_url(), kAnonKey);
    home.write_session(R"({"user_jwt":")" + jwt + R"(","refresh_token":"r-1"})");
}

// kSpoken as a WAV file in `home`, made once.
inline fs::path speech_file(const TestHome& home) {
    const fs::path file = home.root / "speech.wav";
    if (!fs::exists(file)) {
        const std::string command =
            "espeak-ng -v pt-br -s 150 -w '" + file.string() + "' '" + std::string(kSpoken) + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    return file;
}

// The user's application becomes the place dictated text goes to, as a
// chord pressed over it makes it: a short chord, whose recording then ends
// however it ends ("overlay:idle", which the runner must listen to).
inline bool make_paste_target(Display* display, CommandRunner& runner, const TestHome& home,
                              const TestWindow& target) {
    if (!activate_window(display, target.window)) return false;
    const size_t idle_before = count_of(recorded_event_names(*runner.process), "overlay:idle");
    press_chord(display);
    release_chord(display);
    return wait_for_log(home.log_path(), "[foco] capture: alvo = ", kEventTimeout) &&
           wait_for_event(*runner.process, "overlay:idle", idle_before + 1, kDictationTimeout);
}

// ---- Fixtures ---------------------------------------------------------------------------

// The test build with the runner in "main" and the real overlay page; the
// user's application beside it.
class OverlayProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
    }

    // Started, the runner listening to `events`, the overlay showing its idle orb.
    void start(const std::vector<std::string>& events) {
        runner_ = launch_command_runner(guard_, home_, events);
        ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted)) << read_file(home_.log_path());
        const auto found = wait_for_window(display(), runner_.process->pid, kOverlayTitle);
        ASSERT_TRUE(found);
        overlay_ = *found;
        ASSERT_TRUE(wait_for_idle_orb(runner_)) << read_file(runner_.process->stderr_path);
    }

    // The user's application with one `widget`, active; with `paste_target`
    // also made the place dictated text goes to (the runner must listen to
    // "overlay:idle").
    void start_target(const char* widget, bool paste_target) {
        const auto target =
            start_test_window(guard_, home_, {"--title", "Aplicativo do usuário", "--widget", widget});
        ASSERT_TRUE(target);
        target_ = *target;
        if (paste_target) {
            ASSERT_TRUE(make_paste_target(display(), runner_, home_, target_)) << read_file(home_.log_path());
        }
        ASSERT_TRUE(activate_window(display(), target_.window));
    }

    size_t seen(std::string_view event) const {
        return count_of(recorded_event_names(*runner_.process), event);
    }
    fs::path position_file() const { return home_.murmo_dir() / "overlay.json"; }
    Display* display() const { return display_.get(); }

    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
    CommandRunner runner_;
    XWindow overlay_ = 0;
    TestWindow target_;
};

// The same with a signed-in user, the fake backend transcribing, and speech
// for the virtual microphone.
class SpokenDictationTest : public OverlayProgramTest {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
        OverlayProgramTest::SetUp();
        serve_dictations(backend_, home_);
    }

    void start(const std::vector<std::string>& events) {
        ASSERT_NO_FATAL_FAILURE(OverlayProgramTest::start(events));
        ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
    }

    // The chord held over the speech, played in the background while
    // `while_speaking` looks on; then let go of.
    void dictate(const std::function<void()>& while_speaking = {}) {
        const fs::path speech = speech_file(home_);
        press_chord(display());
        Process& player =
            guard_.add(launch(home_, {}, "/usr/bin/paplay", {"--device=speaker", speech.string()}));
        if (while_speaking) {
            while_speaking();
        }
        EXPECT_TRUE(wait_exit(player, kDictationTimeout));
        release_chord(display());
    }

    // A dictation into an application whose focus is a button, which takes
    // no typed text: the paste fails and the overlay offers the text in the
    // rescue popup (the runner must listen to "paste:error").
    void dictate_into_a_button() {
        ASSERT_NO_FATAL_FAILURE(start_target("button", false));
        dictate();
        ASSERT_TRUE(wait_for_event(*runner_.process, "paste:error", 1, kDictationTimeout))
            << read_file(home_.log_path());
        ASSERT_TRUE(wait_until([&] { return shows(display(), overlay_, kPopup); }))
            << describe(client_rect(display(), overlay_));
    }

    murmo::testing::FakeBackend backend_{source_dir()};
};

// ---- Benchmarks ---------------------------------------------------------------------

// What each process had used of the CPU at one moment.
struct CpuSample {
    std::vector<std::pair<pid_t, double>> seconds;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

inline CpuSample sample_cpu(const std::vector<pid_t>& pids) {
    CpuSample sample;
    for (const pid_t pid : pids) {
        sample.seconds.emplace_back(pid, cpu_seconds(pid));
    }
    sample.at = std::chrono::steady_clock::now();
    return sample;
}

// One line a process, as a share of one core between the two samples, then
// the total of the first `program_count` processes (the program's own) and
// its ratio to `goal_percent` when one is given.
inline void print_cpu(std::string_view what, const CpuSample& from, const CpuSample& to, size_t program_count,
                      double goal_percent = 0) {
    const double elapsed = std::chrono::duration<double>(to.at - from.at).count();
    double program = 0;
    for (size_t i = 0; i < from.seconds.size() && i < to.seconds.size(); ++i) {
        const auto [pid, before] = from.seconds[i];
        const double percent = (to.seconds[i].second - before) / elapsed * 100;
        if (i < program_count) program += percent;
        std::printf("BENCH %.*s: %-18s %6.2f %% of a core\n", static_cast<int>(what.size()), what.data(),
                    process_name(pid).c_str(), percent);
    }
    std::printf("BENCH %.*s: Murmo's processes %6.2f %% of a core over %.1f s", static_cast<int>(what.size()),
                what.data(), program, elapsed);
    if (goal_percent > 0) {
        std::printf(" (goal under %.1f %%: ratio %.2f)", goal_percent, program / goal_percent);
    }
    std::printf("\n");
}

}  // namespace murmo::test
