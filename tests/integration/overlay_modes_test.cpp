// The overlay through whole dictations on the test desktop, with its real
// page: speech played into the virtual microphone while the chord is held,
// the fake backend on 127.0.0.1 answering, and the page read through the
// test build's test_page_query. Also the overlay's commands given bad
// arguments or no overlay, and a page whose web process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "integration/overlay_page.h"

namespace murmo::test {
namespace {

constexpr const char* kCopyLabel = "📋 Copiar";
// The orb's core is drawn with r 24 of the orb's 120 at rest, and grows with
// the voice up to 36: as a share of the orb's width, 0.4 at rest.
constexpr double kCoreShareAtRest = 0.4;
constexpr double kCoreShareGrown = 0.45;

const std::vector<std::string> kEvents = {"hotkey:record-start", "transcription:done", "paste:done",
                                          "paste:error", "overlay:idle"};

class OverlayDictation : public SpokenDictationTest {
  protected:
    void start() { ASSERT_NO_FATAL_FAILURE(SpokenDictationTest::start(kEvents)); }

    double core_share() {
        const auto core = overlay_element(runner_, "#core");
        const auto orb = overlay_element(runner_, "#orb");
        if (!core || !orb) return 0;
        const double orb_width = (*orb)["box"]["width"].get<double>();
        return orb_width > 0 ? (*core)["box"]["width"].get<double>() / orb_width : 0;
    }
};

TEST_F(OverlayDictation, OrbFollowsTheVoiceWithoutCatchingThePointerOrTheFocus) {
    start();
    start_target("entry", false);
    ASSERT_TRUE(takes_the_pointer(display(), overlay_));

    bool grew = false;
    bool passed_through = false;
    bool target_kept = true;
    dictate([&] {
        ASSERT_TRUE(wait_for_event(*runner_.process, "hotkey:record-start"));
        // While the voice plays: the core grows, every click goes through to
        // what lies beneath, and the user's application keeps the focus.
        wait_until(
            [&] {
                grew = grew || core_share() > kCoreShareGrown;
                passed_through = passed_through || lets_the_pointer_through(display(), overlay_);
                target_kept = target_kept && active_window(display()) == target_.window;
                return grew && passed_through;
            },
            kDictationTimeout);
    });
    EXPECT_TRUE(grew) << "the core stayed at " << core_share() << " of the orb";
    EXPECT_TRUE(passed_through) << "the overlay kept catching the pointer while recording";
    EXPECT_TRUE(target_kept) << "the overlay took the focus";

    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 1, kDictationTimeout))
        << read_file(home_.log_path());
    EXPECT_EQ(seen("paste:done"), 1u);
    EXPECT_TRUE(wait_until([&] { return takes_the_pointer(display(), overlay_); }))
        << "the orb does not take the pointer again";
    EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); }))
        << describe(client_rect(display(), overlay_));
    EXPECT_LE(core_share(), kCoreShareAtRest + 0.01);
    EXPECT_EQ(active_window(display()), target_.window);
    EXPECT_EQ(test_window_text(target_), kFinalText);
}

// Ctrl+Shift+T over speech: the chord became a keyboard shortcut, nothing is
// sent, and the recording orb goes back to the idle one, which takes the
// pointer again.
TEST_F(OverlayDictation, AShortcutChordSendsNothingAndLeavesTheIdleOrb) {
    start();
    start_target("entry", false);
    bool passed_through = false;
    dictate([&] {
        ASSERT_TRUE(wait_for_event(*runner_.process, "hotkey:record-start"));
        EXPECT_TRUE(wait_until([&] { return has_class(overlay_element(runner_, "#orb"), "show"); }));
        passed_through = wait_until([&] { return lets_the_pointer_through(display(), overlay_); });
        send_key(display(), "t", true);
        send_key(display(), "t", false);
    });
    EXPECT_TRUE(passed_through) << "the recording orb caught the pointer";

    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 1, kDictationTimeout))
        << read_file(home_.log_path());
    EXPECT_TRUE(wait_for_idle_orb(runner_, kEventTimeout));
    EXPECT_FALSE(has_class(overlay_element(runner_, "#orb"), "show"));
    EXPECT_TRUE(wait_until([&] { return takes_the_pointer(display(), overlay_); }))
        << "the idle orb does not take the pointer again";
    EXPECT_TRUE(shows(display(), overlay_, kIdleOrb)) << describe(client_rect(display(), overlay_));
    EXPECT_TRUE(backend_.requests_to("POST", "/functions/v1/transcribe").empty())
        << backend_.requests().dump(2);
    EXPECT_EQ(seen("transcription:done"), 0u);
}

TEST_F(OverlayDictation, FailedPasteOffersThePopupWhoseCopyWorks) {
    start();
    ASSERT_NO_FATAL_FAILURE(dictate_into_a_button());
    // The pointer over the popup keeps it open while the button is found.
    move_pointer(display(), kPopup.x + kPopup.width / 2, kPopup.y + kPopup.height / 2);
    EXPECT_TRUE(takes_the_pointer(display(), overlay_));
    const auto copy = overlay_element(runner_, "#pp-copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)["text"], kCopyLabel);
    EXPECT_EQ(overlay_element(runner_, "#pp-text").value_or(json::object()).value("text", ""), kFinalText);
    ASSERT_TRUE(copy_elsewhere("outra coisa"));

    const auto [x, y] = screen_centre(display(), overlay_, *copy);
    click_at(display(), x, y);
    EXPECT_TRUE(wait_until([&] { return clipboard_elsewhere() == std::string(kFinalText); }))
        << "the clipboard holds '" << clipboard_elsewhere().value_or("(nothing)") << "'";
    // "✓ Copiado!", then the orb comes back where it was.
    EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); }))
        << describe(client_rect(display(), overlay_));
    EXPECT_TRUE(wait_for_idle_orb(runner_, kEventTimeout));
    EXPECT_FALSE(fs::exists(position_file())) << "the popup was saved as the orb's place";
}

TEST_F(OverlayDictation, CommandsReadTheirArgumentsAndAnswerNullWithoutTheOverlay) {
    start();
    const std::string bad_argument =
        "argumento `keepPosition` inválido no comando `go_idle_window`: esperava um booleano";
    for (const json& args : {json{{"keepPosition", "yes"}}, json{{"keepPosition", 1}}}) {
        const json outcome = runner_.call("go_idle_window", args);
        EXPECT_EQ(outcome.value("ok", true), false) << outcome.dump();
        EXPECT_EQ(outcome.value("error", ""), bad_argument);
    }
    // Whatever keepPosition says, the orb goes to its place.
    for (const json& args : {json{{"keepPosition", true}}, json{{"keepPosition", false}},
                             json{{"keepPosition", nullptr}}, json::object()}) {
        ASSERT_EQ(runner_.call("paste_popup_window").value("ok", false), true);
        EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kPopup); }));
        const json outcome = runner_.call("go_idle_window", args);
        EXPECT_EQ(outcome.value("ok", false), true) << outcome.dump();
        EXPECT_TRUE(outcome["value"].is_null());
        EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); })) << args.dump();
    }

    // The overlay closed for good: the commands still answer, with nothing.
    request_close(display(), overlay_);
    ASSERT_TRUE(wait_until([&] { return !window_exists(display(), overlay_); }));
    for (const char* command :
         {"go_idle_window", "exit_toy_mode", "paste_popup_window", "activate_toy_mode"}) {
        const json outcome = runner_.call(command);
        EXPECT_EQ(outcome.value("ok", false), true) << command << ": " << outcome.dump();
        EXPECT_TRUE(outcome["value"].is_null()) << command;
    }
    EXPECT_TRUE(find_windows(display(), runner_.process->pid, kOverlayTitle).empty());
}

// The pid of the program's web process (both pages share it), among all
// the processes it started.
std::optional<pid_t> web_process_of(pid_t program) {
    std::vector<pid_t> parents = {program};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::istringstream children(run({"pgrep", "-P", std::to_string(parent)}).output);
        pid_t pid = 0;
        while (children >> pid) {
            if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces"))
                return pid;
            parents.push_back(pid);
        }
    }
    return std::nullopt;
}

TEST_F(OverlayDictation, EndedWebProcessLeavesTheIdleOrbThatTakesThePointer) {
    start();
    // A game over the whole monitor, and a click-through layer, as a page
    // leaves them in the middle of a dictation.
    ASSERT_EQ(runner_.call("activate_toy_mode").value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return shows(display(), overlay_, kWholeDesktop); }));
    ASSERT_EQ(runner_.call("plugin:window|set_ignore_cursor_events", {{"label", "overlay"}, {"value", true}})
                  .value("ok", false),
              true);
    ASSERT_TRUE(lets_the_pointer_through(display(), overlay_));

    const auto web_process = web_process_of(runner_.process->pid);
    ASSERT_TRUE(web_process);
    ASSERT_EQ(kill(*web_process, SIGKILL), 0);

    EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); }))
        << describe(client_rect(display(), overlay_));
    EXPECT_TRUE(wait_until([&] { return takes_the_pointer(display(), overlay_); }));
    EXPECT_TRUE(wait_for_log(home_.log_path(), "o processo web da janela overlay terminou"));
    // Both pages are back: the runner answers again, the overlay shows its orb.
    EXPECT_TRUE(wait_for_idle_orb(runner_));
    EXPECT_NE(web_process_of(runner_.process->pid), web_process);
}

// ---- Benchmarks: run by scripts/run-benchmarks.sh ------------------------------------------

constexpr Millis kSettle{3000};
constexpr Millis kIdleMeasure{60000};
constexpr Millis kBusyMeasure{10000};
constexpr Millis kReferenceMeasure{10000};
constexpr int kBackendDelayMs = 10000;
constexpr double kIdleGoalPercent = 0.5;

// The overlay's own cost: its real page, with a blank page in "main" (the
// test build), idle with the orb, then processing a dictation that the
// backend answers only after 10 s (with the compositor's and the X server's
// share of it). Then, for reference, the program users run, whose main page
// shares the web process.
TEST_F(OverlayDictation, DISABLED_ReportCpuOfTheIdleOrbAndTheBusyVortex) {
    serve_dictations(backend_, home_, kBackendDelayMs);
    const auto start_settled = [&](Process& murmo) {
        EXPECT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
        const auto overlay = wait_for_window(display(), murmo.pid, kOverlayTitle);
        EXPECT_TRUE(overlay && wait_until([&] { return shows(display(), *overlay, kIdleOrb); }));
        std::this_thread::sleep_for(kSettle);
        return process_tree(murmo.pid);
    };

    Process& overlay_only = guard_.add(
        launch(home_, {{"MURMO_TEST_MAIN_PAGE", "event-recorder.html"}}, murmo_test_pages_binary()));
    std::vector<pid_t> pids = start_settled(overlay_only);
    const CpuSample idle_from = sample_cpu(pids);
    std::this_thread::sleep_for(kIdleMeasure);
    print_cpu("idle orb, blank main page", idle_from, sample_cpu(pids), pids.size(), kIdleGoalPercent);

    const size_t stops = count_records(read_log(home_.log_path()), "Parado: ");
    dictate();
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Parado: ", kDictationTimeout, stops + 1));
    const auto overlay = wait_for_window(display(), overlay_only.pid, kOverlayTitle);
    ASSERT_TRUE(overlay);
    // What the desktop does with the frames: the compositor, and the X
    // server that takes each frame and composites it.
    std::vector<pid_t> with_desktop = pids;
    for (const char* desktop : {"xcompmgr", "Xvfb"}) {
        if (const auto pid = desktop_process(desktop)) with_desktop.push_back(*pid);
    }
    const CpuSample busy_from = sample_cpu(with_desktop);
    const int frames = count_frames(display(), *overlay, kBusyMeasure);
    print_cpu("busy vortex, blank main page", busy_from, sample_cpu(with_desktop), pids.size());
    std::printf("BENCH busy vortex, blank main page: %.1f frames per second reached the screen\n",
                frames / std::chrono::duration<double>(kBusyMeasure).count());
    // One transcription still waiting for its answer (the chord also sent a warm-up).
    EXPECT_EQ(backend_.requests_to("POST", "/functions/v1/transcribe").size(), 1u);
    stop(overlay_only);

    Process& program = guard_.add(launch(home_));
    pids = start_settled(program);
    const CpuSample program_from = sample_cpu(pids);
    std::this_thread::sleep_for(kReferenceMeasure);
    print_cpu("idle orb, the program with its main page", program_from, sample_cpu(pids), pids.size());
}

}  // namespace
}  // namespace murmo::test
