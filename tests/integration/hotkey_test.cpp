// The keyboard chord on a real X display: key events typed through the
// server's test device (as a person or a remote-desktop tool types) start,
// stop and switch to hands-free a real recording from the virtual
// microphone, while another application keeps the focus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"

namespace murmo::test {
namespace {

// These texts are compared as the beginning of a log record's message, so they must match what the
// program writes byte for byte, accents and check mark included.
constexpr std::string_view kHookInstalled = "Hook de teclado Ctrl+Shift instalado ✓";
constexpr std::string_view kPrewarmed = "Microfone pré-aquecido ✓";
constexpr const char* kTargetTitle = "Alvo do ditado";

// The recorder hears just these names. One left out would make a check for a count of zero pass
// without proof, and one added could shift the positions where tests compare the first three
// events.
const std::vector<std::string> kEvents = {"hotkey:record-start", "hotkey:record-stop", "hotkey:handsfree",
                                          "hotkey:esc",          "audio:ready",        "audio:error",
                                          "overlay:idle"};

void sleep_ms(int ms) {
    std::this_thread::sleep_for(Millis(ms));
}

// Wall-clock time, because the recorder's "at" is in milliseconds since 1970; a steady clock's
// reading could not be subtracted from it.
int64_t now_ms() {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Murmo on the test desktop with the event recorder, its hook installed and
// its microphone warm, and another application in front holding the focus.
class Hotkey : public ::testing::Test {
  protected:
    // Only the target window starts here. Each test launches the program itself through
    // start_murmo, since the environment changes differ between tests.
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
        display_ = open_display();
        ASSERT_TRUE(display_);
        auto window = start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "entry"});
        ASSERT_TRUE(window);
        target_ = *window;
    }

    // Waits for the hook before returning, as keys sent earlier would go unnoticed. The target is
    // activated last, so it holds the focus whatever the program's start did to it.
    void start_murmo(std::vector<EnvChange> changes = {}, bool wait_for_microphone = true) {
        murmo_ = &launch_event_recorder(guard_, home_, kEvents, std::move(changes));
        ASSERT_TRUE(wait_for_log(home_.log_path(), kHookInstalled)) << read_file(home_.log_path());
        // A test that takes the microphone away must pass false, or this wait would run into its
        // timeout.
        if (wait_for_microphone) {
            ASSERT_TRUE(wait_for_log(home_.log_path(), kPrewarmed)) << read_file(home_.log_path());
        }
        activate_target();
    }

    void activate_target() { ASSERT_TRUE(activate_window(display_.get(), target_.window)); }

    void key(std::string_view name, bool down) { send_key(display_.get(), name, down); }

    void chord_down() { press_chord(display_.get()); }
    void chord_up() { release_chord(display_.get()); }

    // Needs start_murmo to have run, as murmo_ is null until then.
    std::vector<std::string> names() const { return recorded_event_names(*murmo_); }

    // Members are destroyed in reverse order: the guard stops the processes before the home folder
    // they write to is removed. Keep home_ declared ahead of guard_.
    TestHome home_;
    ProcessGuard guard_;
    // A unique_ptr with a function pointer as deleter has no default constructor, hence the two
    // nulls; the null deleter is not called while the pointer is null.
    DisplayPtr display_{nullptr, nullptr};
    TestWindow target_;
    Process* murmo_ = nullptr;
};

TEST_F(Hotkey, HeldChordRecordsTheMicrophoneAndKeepsShiftFromTheFocusedWindow) {
    start_murmo();
    const fs::path tone = home_.root / "tone.wav";
    ASSERT_EQ(
        std::system(("sox -q -n -r 48000 -c 1 '" + tone.string() + "' synth 3 sine 440 vol 0.5").c_str()), 0);
    // The shell puts paplay in the background, so a status of 0 says nothing about playback; the
    // peak_level check below does that. The 3 s tone outlasts the 300 ms lead, the 1500 ms hold
    // and a tail of up to 1000 ms, 2800 ms together.
    ASSERT_EQ(std::system(("paplay --device=speaker '" + tone.string() + "' &").c_str()), 0);
    sleep_ms(300);

    chord_down();
    ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:record-start")) << read_file(home_.log_path());
    // The hold is counted from the moment the page has heard the start, so delivery time can only
    // lengthen the recording, never push it under 1500 ms.
    sleep_ms(1500);
    chord_up();
    ASSERT_TRUE(wait_for_event(*murmo_, "audio:ready")) << read_file(home_.log_path());

    const std::vector<std::string> seen = names();
    const auto start = std::find(seen.begin(), seen.end(), "hotkey:record-start");
    const auto stop = std::find(seen.begin(), seen.end(), "hotkey:record-stop");
    const auto ready = std::find(seen.begin(), seen.end(), "audio:ready");
    // A missing event gives seen.end(). As "audio:ready" has been waited for, a missing start or
    // stop compares as not less than it and fails here.
    EXPECT_TRUE(start < stop && stop < ready) << ::testing::PrintToString(seen);
    EXPECT_EQ(count_of(seen, "audio:error"), 0u);

    for (const auto& event : recorded_events(*murmo_)) {
        if (event.at("event") != "audio:ready") continue;
        const auto& payload = event.at("payload");
        // The hold, then a tail of at most a second.
        EXPECT_GE(payload.at("duration_ms").get<int>(), 1500) << payload.dump();
        // The upper bound is 3000 ms: the hold, the longest tail, and 500 ms of slack for event
        // delivery and polling.
        EXPECT_LE(payload.at("duration_ms").get<int>(), 1500 + 1000 + 500) << payload.dump();
        EXPECT_GT(payload.at("peak_level").get<double>(), 0.1) << payload.dump();
        EXPECT_GT(payload.at("wav_size_bytes").get<int>(), 16000 * 2) << payload.dump();
    }

    const std::vector<std::string> keys = test_window_keys(target_);
    // Ctrl goes down before the chord is complete, so the focused window still gets it; the Shift
    // that completes the chord must not arrive there.
    EXPECT_NE(std::find(keys.begin(), keys.end(), "Control_L down"), keys.end())
        << ::testing::PrintToString(keys);
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "Shift_L down"), keys.end())
        << ::testing::PrintToString(keys);

    const auto records = read_log(home_.log_path());
    EXPECT_TRUE(find_record(records, "[atalho] Pressed ✓"));
    EXPECT_TRUE(find_record(records, "[atalho] Released ✓"));
    // The log names keys by Windows virtual-key codes: 0xa2 is left Ctrl and 0xa0 left Shift.
    // Shift is logged here even though the focused window never saw it.
    EXPECT_TRUE(find_record(records, "[diag] vk=0xa2 DOWN"));
    EXPECT_TRUE(find_record(records, "[diag] vk=0xa0 DOWN"));
    EXPECT_TRUE(find_record(records, "[diag] vk=0xa0 UP"));
    // The prefix stops at "hwnd=", leaving the window handle after it uncompared; title and
    // process id already identify the target.
    const std::string capture = "[foco] capture: alvo = '" + std::string(kTargetTitle) +
                                "' (pid=" + std::to_string(target_.process->pid) + ", hwnd=";
    EXPECT_TRUE(find_record(records, capture)) << read_file(home_.log_path());
    EXPECT_TRUE(find_record(records, "[foco] foreground="));
}

TEST_F(Hotkey, DoubleTapSwitchesToHandsFreeAndTheNextChordEndsIt) {
    start_murmo();
    chord_down();
    sleep_ms(80);
    // Ctrl stays down throughout and only Shift is tapped again, so the second press follows the
    // first by about 160 ms.
    key("Shift_L", false);
    sleep_ms(80);
    key("Shift_L", true);
    ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:handsfree")) << read_file(home_.log_path());
    chord_up();
    // The first, short chord's recording ends on its own; the hands-free
    // one goes on after the keys are let go of.
    ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:record-stop")) << read_file(home_.log_path());
    // Leaves time for a hands-free recording that wrongly ended with the keys to report a second
    // stop; the count of 1 below would then fail.
    sleep_ms(1500);
    std::vector<std::string> seen = names();
    EXPECT_EQ(count_of(seen, "hotkey:record-start"), 2u) << ::testing::PrintToString(seen);
    EXPECT_EQ(count_of(seen, "hotkey:record-stop"), 1u) << ::testing::PrintToString(seen);
    const auto second_start = std::find(std::find(seen.begin(), seen.end(), "hotkey:record-start") + 1,
                                        seen.end(), "hotkey:record-start");
    EXPECT_LT(second_start, std::find(seen.begin(), seen.end(), "hotkey:handsfree"));

    // The press alone must end hands-free: the second stop is awaited while the keys are still
    // held. The pause after the release would let a wrongly begun third recording show up in the
    // count.
    chord_down();
    ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:record-stop", 2)) << read_file(home_.log_path());
    chord_up();
    sleep_ms(300);
    seen = names();
    EXPECT_EQ(count_of(seen, "hotkey:record-start"), 2u) << ::testing::PrintToString(seen);
    EXPECT_TRUE(find_record(read_log(home_.log_path()), "[atalho] Mãos-livres ativado (double-tap) ✓"));
}

TEST_F(Hotkey, EscapeIsAnnouncedToTheOverlay) {
    start_murmo();
    key("Escape", true);
    key("Escape", false);
    ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:esc"));
    EXPECT_EQ(count_of(names(), "hotkey:record-start"), 0u);
}

TEST_F(Hotkey, ChordWithoutAMicrophoneReportsTheError) {
    // Only the launched program gets this address, a socket that does not exist; the variable
    // SetUp checks is the test's own and stays as it was.
    start_murmo({{"PULSE_SERVER", "unix:/nonexistent/pulse"}}, false);
    chord_down();
    // The last of the three expected events, so once it is here the earlier ones have been
    // recorded too.
    ASSERT_TRUE(wait_for_event(*murmo_, "overlay:idle")) << read_file(home_.log_path());
    chord_up();
    for (const auto& event : recorded_events(*murmo_)) {
        if (event.at("event") == "audio:error") {
            EXPECT_EQ(event.at("payload"), "Microfone ainda não pré-aquecido");
        }
    }
    const std::vector<std::string> seen = names();
    // Fatal, because the range taken below would run past the end with fewer than three events.
    // Only the first three are compared, as releasing the chord may add more.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"hotkey:record-start", "audio:error", "overlay:idle"}));
    EXPECT_TRUE(find_record(read_log(home_.log_path()),
                            "Falha ao iniciar captura: Microfone ainda não pré-aquecido"));
}

// The chord's Shift is kept from the focused window without telling that
// window it lost the focus: a completion popup stays open, and the entry
// sees neither a focus change nor the Shift.
TEST_F(Hotkey, ChordLeavesTheFocusedWindowItsFocusAndItsCompletionPopup) {
    start_murmo();
    // Started after the program, this window becomes the active one and takes the letters and the
    // chord in place of target_.
    const auto completion =
        start_test_window(guard_, home_, {"--title", "Completar", "--widget", "completion"});
    ASSERT_TRUE(completion);
    const auto lines = [&] { return read_json_lines(completion->process->stdout_path); };
    for (const char* letter : {"m", "u"}) {
        key(letter, true);
        key(letter, false);
    }
    ASSERT_TRUE(wait_until([&] {
        const auto seen = lines();
        return std::any_of(seen.begin(), seen.end(), [](const auto& line) { return line.contains("popup"); });
    })) << "the completion list did not open";

    chord_down();
    ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:record-start")) << read_file(home_.log_path());
    chord_up();
    ASSERT_TRUE(wait_for_log(home_.log_path(), "[atalho] Released ✓"));
    // A key typed now comes after anything the chord made the window do.
    key("r", true);
    key("r", false);
    ASSERT_TRUE(wait_until([&] { return test_window_text(*completion) == "mur"; }))
        << test_window_text(*completion);

    bool popup_open = false;
    // Replays the window's reports in order, keeping the latest popup state, so a focus loss
    // counts only while the list is open. It ends at the text "mur", which leaves popup_open as it
    // stood when the "r" arrived.
    for (const auto& line : lines()) {
        if (line.contains("popup")) popup_open = line["popup"].get<bool>();
        if (line.contains("text") && line["text"] == "mur") break;
        EXPECT_FALSE(line.contains("focus") && !line["focus"].get<bool>() && popup_open)
            << "the entry lost the focus: " << line.dump();
    }
    EXPECT_TRUE(popup_open) << "the completion popup closed";
    const std::vector<std::string> keys = test_window_keys(*completion);
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "Shift_L down"), keys.end())
        << ::testing::PrintToString(keys);
}

// A main thread held for seconds (a stalled password store, a clipboard
// owner that does not answer) holds back neither the recording nor the
// tray and orb changes' order: they wait in the main thread's queue.
TEST_F(Hotkey, RecordingStartsAtOnceWhileTheMainThreadIsBusy) {
    // The main thread must stay held well past the chord: 5000 ms against 1500 ms leaves some 3.5
    // s for polling and process starts.
    constexpr int kMainHeldMs = 5000;
    constexpr int kChordHeldMs = 1500;
    const fs::path go = home_.root / "hold-main-thread";
    // The hold waits for the file `go` to appear, so start-up and the making of the tone do not
    // use up its time. The runner makes its calls one after the other, so the tray is described
    // only after the hold.
    const nlohmann::ordered_json calls = nlohmann::ordered_json::array({
        {{"cmd", "test_hold_main_thread"}, {"args", {{"ms", kMainHeldMs}, {"after", go.string()}}}},
        {{"cmd", "test_tray_describe"}},
    });
    start_murmo({command_runner_page(calls)});
    const fs::path tone = home_.root / "tone.wav";
    ASSERT_EQ(
        std::system(("sox -q -n -r 48000 -c 1 '" + tone.string() + "' synth 3 sine 440 vol 0.5").c_str()), 0);
    write_file(go, "");
    ASSERT_TRUE(wait_for_log(home_.log_path(), "[teste] thread principal ocupada"))
        << read_file(home_.log_path());
    ASSERT_EQ(std::system(("paplay --device=speaker '" + tone.string() + "' &").c_str()), 0);

    chord_down();
    // A plain sleep rather than a wait for "hotkey:record-start", which the page might not hear
    // until the main thread is free.
    sleep_ms(kChordHeldMs);
    chord_up();
    ASSERT_TRUE(wait_for_log(home_.log_path(), "[atalho] Released ✓"));
    std::vector<LogRecord> records = read_log(home_.log_path());
    // Without this the test could pass for the wrong reason, the chord having been handled by a
    // main thread already free.
    ASSERT_FALSE(find_record(records, "[teste] thread principal livre"))
        << "the main thread was free again before the chord ended";

    ASSERT_TRUE(wait_for_event(*murmo_, "audio:ready", 1, Millis(kMainHeldMs + 5000)))
        << read_file(home_.log_path());
    records = read_log(home_.log_path());
    // The recorder ran from the press: the hold and the tail, not the tail
    // alone after the main thread came free.
    const auto stopped = find_record(records, "Parado: ");
    ASSERT_TRUE(stopped);
    // stoll reads the digits after the prefix and ignores what follows them. At least 1500 + 900 =
    // 2400 ms is required, which a recorder started only after the release could not reach with a
    // tail of at most a second.
    const int64_t recorded_ms = std::stoll(records[*stopped].message.substr(std::string("Parado: ").size()));
    EXPECT_GE(recorded_ms, kChordHeldMs + 900) << read_file(home_.log_path());
    const std::vector<std::string> seen = names();
    // Capping the length at 3 keeps the range valid when fewer events came; the comparison then
    // simply fails.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + std::min<size_t>(seen.size(), 3)),
              (std::vector<std::string>{"hotkey:record-start", "hotkey:record-stop", "audio:ready"}));

    // The tray's two changes were applied in order once the main thread was free.
    ASSERT_TRUE(wait_until([&] { return runner_done(*murmo_); }, Millis(kMainHeldMs + 10000)));
    bool described = false;
    for (const auto& report : read_reports(*murmo_)) {
        if (report.value("cmd", "") == "test_tray_describe") {
            described = true;
            EXPECT_EQ(report["value"]["tooltip"],
                      "Murmo \xE2\x80\x94 Ditado por voz\nCtrl+Shift para gravar\n2 toques r\xC3\xA1pidos = "
                      "m\xC3\xA3os-livres");
        }
    }
    // Fails when no report of the call was found, in which case the tooltip check in the loop
    // never ran.
    EXPECT_TRUE(described);
}

// Not a test: the delay from a real key event to the page hearing
// "hotkey:record-start", reported by `make bench`.
TEST_F(Hotkey, DISABLED_ReportKeyToRecordStartLatency) {
    start_murmo();
    constexpr int kRounds = 15;
    std::vector<int64_t> delays;
    for (int round = 0; round < kRounds; ++round) {
        // The keys are sent one by one instead of through chord_down, so that the clock is read
        // right before the Shift that completes the chord and the gap after Ctrl is not measured.
        key("Control_L", true);
        sleep_ms(50);
        const int64_t sent = now_ms();
        key("Shift_L", true);
        ASSERT_TRUE(wait_for_event(*murmo_, "hotkey:record-start", static_cast<size_t>(round + 1)));
        int64_t arrived = 0;
        size_t seen = 0;
        for (const auto& event : recorded_events(*murmo_)) {
            // The recorder keeps the events of all rounds. `seen` grows only on a matching name,
            // so round 2 (counting from 0) picks the third start.
            if (event.at("event") == "hotkey:record-start" && ++seen == static_cast<size_t>(round + 1)) {
                arrived = event.at("at").get<int64_t>();
            }
        }
        delays.push_back(arrived - sent);
        // With the pauses of 100 and 50 ms around it, this keeps successive Shift presses at least
        // 550 ms apart, far from the 160 ms of the double-tap test.
        sleep_ms(400);
        chord_up();
        ASSERT_TRUE(
            wait_for_event(*murmo_, "hotkey:record-stop", static_cast<size_t>(round + 1), Millis(5000)));
        sleep_ms(100);
    }
    std::sort(delays.begin(), delays.end());
    // Once sorted, index 15 / 2 = 7 is the middle of the 15 delays and the last one is the
    // maximum; an even kRounds would give the upper of the two middle values.
    std::printf(
        "key event to \"hotkey:record-start\" in the page: median %lld ms, max %lld ms over %d chords\n",
        static_cast<long long>(delays[delays.size() / 2]), static_cast<long long>(delays.back()), kRounds);
}

}  // namespace
}  // namespace murmo::test
