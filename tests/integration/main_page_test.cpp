// The real main page in real WebKit, read from outside: the test build
// shows it in "main" and puts the command runner in "overlay", which sends
// events through the native side and reads the page back. What the pages'
// browser tests assume of the bridge (its answers, its events, the window's
// focus) is held here against the real thing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "integration/overlay_page.h"
#include "integration/page_query.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;

// An address nothing answers on: the page's client is made, and never heard.
constexpr std::string_view kConfig =
    "[supabase]\nproject_url = \"http://127.0.0.1:9\"\nanon_key = \"chave-anonima\"\n";

class MainPage : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
    }

    void start(const std::vector<std::string>& events = {}) {
        const auto found = start_main_page(guard_, home_, display_.get(), runner_, events);
        ASSERT_TRUE(found);
        main_ = *found;
    }

    std::optional<json> element(std::string_view selector) { return page_element(runner_, "main", selector); }

    // Waits until the element's text is `text`; fails with what it holds.
    void expect_text(std::string_view selector, std::string_view text) {
        std::string seen;
        const bool shown = wait_until([&] {
            seen = text_of(element(selector));
            return seen == text;
        });
        EXPECT_TRUE(shown) << selector << " holds \"" << seen << "\", not \"" << text << "\"";
    }

    void emit(std::string_view event, json payload = nullptr) {
        const json outcome =
            runner_.call("test_emit", {{"event", event}, {"payload", std::move(payload)}, {"target", "main"}});
        ASSERT_TRUE(outcome.value("ok", false)) << outcome.dump();
    }

    bool focusable_is(bool focusable) {
        return wait_until([&] { return wm_input_hint(display_.get(), main_) == focusable; });
    }

    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
    CommandRunner runner_;
    XWindow main_ = 0;
};

// ---- Real answers --------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    bool config;
    bool session;
    const char* card_selector;  // what the page shows below the status
    const char* card_text;
};

class MainPageAnswers : public MainPage, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(MainPageAnswers, ShowWhatTheNativeSideAnswered) {
    const AnswerCase& c = GetParam();
    if (c.config) home_.write_config(kConfig);
    if (c.session) {
        home_.write_session(R"({"user_jwt":")" + jwt_expiring_tomorrow("pagina") + R"(","refresh_token":"r-1"})");
    }
    ASSERT_NO_FATAL_FAILURE(start());

    expect_text(".badge", "v0.1.16");
    expect_text(c.card_selector, c.card_text);
    const auto card = element(c.card_selector);
    ASSERT_TRUE(card);
    EXPECT_GT((*card)["box"]["width"].get<double>(), 0);
    EXPECT_GT((*card)["box"]["height"].get<double>(), 0);
    EXPECT_EQ(element("#auth-email").has_value(), c.config && !c.session);
    EXPECT_TRUE(focusable_is(!c.session)) << "a card to type into makes the window focusable, and only that";
    // The status dot tells a missing configuration or session apart.
    EXPECT_EQ(has_class(element(".status-dot"), "unconfigured"), !c.session);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainPageAnswers,
    ::testing::Values(AnswerCase{"NoConfiguration", false, false, ".auth-title", "Configuração necessária"},
                      AnswerCase{"NoSession", true, false, ".auth-title", "Entrar"},
                      AnswerCase{"SignedIn", true, true, ".onboard-title", "Bem-vindo ao Murmo 👋"}),
    [](const ::testing::TestParamInfo<AnswerCase>& param_info) { return std::string(param_info.param.name); });

// ---- Events ----------------------------------------------------------------------------

// One event and what the page shows afterwards.
struct Step {
    const char* event;
    json payload;
    const char* selector;
    const char* text;
};

// A dictation's events, as the native side sends them, move the status view
// as the pages' tests expect; outside texts stay text.
TEST_F(MainPage, EventsMoveTheStatusView) {
    ASSERT_NO_FATAL_FAILURE(start());
    expect_text(".status-label", "Pronto para ditar");

    const json levels = json{{"levels", std::vector<double>(32, 0.5)}, {"is_speaking", true}};
    const json transcript = {{"raw_text", "ola <b>mundo</b>"},
                             {"final_text", "Olá <b>mundo</b>."},
                             {"duration_ms", 1250},
                             {"whisper_only", false}};
    const std::vector<Step> steps = {
        {"hotkey:record-start", nullptr, ".status-label", "Gravando…"},
        {"hotkey:handsfree", nullptr, ".status-hint", "Gravando sem segurar — Ctrl+Shift encerra"},
        {"audio:speech-detected", nullptr, ".status-label", "Fala detectada…"},
        {"usage:update", {{"words", 12345}, {"limit", 2000}}, ".usage-chip",
         "📝 12.345 / 2.000 palavras esta semana"},
        {"hotkey:record-stop", nullptr, ".status-label", "Processando…"},
        {"audio:ready", nullptr, ".status-label", "Transcrevendo…"},
        {"transcription:done", transcript, ".transcript-text", "Olá <b>mundo</b>."},
        {"paste:done", nullptr, ".paste-banner", "✓ Colado automaticamente"},
        {"hotkey:record-start", nullptr, ".status-hint", "Solte Ctrl+Shift para finalizar"},
        {"transcription:error", "Falha de rede <i>x</i>", ".error-msg", "Falha de rede <i>x</i>"},
        {"transcription:empty", nullptr, ".status-label", "Pronto para ditar"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.event);
        ASSERT_NO_FATAL_FAILURE(emit(step.event, step.payload));
        expect_text(step.selector, step.text);
        if (std::string_view(step.event) == "hotkey:record-start") {
            EXPECT_TRUE(has_class(element(".visualizer-wrap"), "recording"));
        } else if (std::string_view(step.event) == "hotkey:record-stop") {
            EXPECT_TRUE(element(".spinner-overlay"));
        } else if (std::string_view(step.event) == "usage:update") {
            EXPECT_TRUE(has_class(element(".usage-chip"), "over"));
        } else if (std::string_view(step.event) == "transcription:done") {
            EXPECT_EQ(text_of(element(".status-label")), "Concluído");
            EXPECT_EQ(text_of(element(".transcript-time")), "1.3s");
            EXPECT_FALSE(element(".transcript-card b")) << "a transcript became markup";
        } else if (std::string_view(step.event) == "transcription:error") {
            EXPECT_EQ(text_of(element(".status-label")), "Erro");
            EXPECT_FALSE(element(".error-card i")) << "an error text became markup";
        }
    }
    // The waveform's levels reach the orb through the frame loop: its core
    // grows from the resting radius 24 to 36.
    const auto core_width = [&] {
        const auto core = element(".orb-core");
        return core ? (*core)["box"]["width"].get<double>() : 0.0;
    };
    const double resting = core_width();
    ASSERT_GT(resting, 0);
    ASSERT_NO_FATAL_FAILURE(emit("hotkey:record-start"));
    ASSERT_NO_FATAL_FAILURE(emit("audio:waveform", levels));
    EXPECT_TRUE(wait_until([&] { return has_class(element(".orb"), "speaking"); }));
    EXPECT_TRUE(wait_until([&] { return core_width() > resting * 1.4; })) << core_width() << " vs " << resting;
}

// The page's focus rule reaches the window manager: the window asks for the
// keyboard only while the sign-in card wants typing.
TEST_F(MainPage, FocusRuleReachesTheWindowsHints) {
    home_.write_config(kConfig);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait_until([&] { return element("#auth-email").has_value(); }));
    EXPECT_TRUE(focusable_is(true));

    ASSERT_NO_FATAL_FAILURE(emit("hotkey:record-start"));  // the card gives way to the recording
    EXPECT_TRUE(wait_until([&] { return !element("#auth-email"); }));
    EXPECT_TRUE(focusable_is(false));

    ASSERT_NO_FATAL_FAILURE(emit("transcription:empty"));
    EXPECT_TRUE(wait_until([&] { return element("#auth-email").has_value(); }));
    EXPECT_TRUE(focusable_is(true));
}

// ---- Chords on the keyboard ---------------------------------------------------------------

const std::vector<std::string> kDictationEvents = {"hotkey:record-start", "transcription:empty",
                                                   "transcription:done", "paste:done", "overlay:idle"};

// The page through chords typed on the test desktop over the user's
// application, with speech in the microphone and the fake backend
// transcribing.
class MainPageDictation : public MainPage {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
        MainPage::SetUp();
        serve_dictations(backend_, home_);
    }

    // Started, the microphone warm, the page shown and the user's
    // application (murmo_test_window with `target_args`) in front.
    void start_dictating(std::vector<std::string> target_args = {}) {
        ASSERT_NO_FATAL_FAILURE(start(kDictationEvents));
        ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"))
            << read_file(home_.log_path());
        expect_text(".onboard-title", "Bem-vindo ao Murmo 👋");
        target_args.insert(target_args.begin(), {"--title", "Aplicativo do usuário", "--widget", "entry"});
        const auto target = start_test_window(guard_, home_, target_args);
        ASSERT_TRUE(target);
        target_ = *target;
        ASSERT_TRUE(activate_window(display_.get(), target_.window));
    }

    // The speech, played into the microphone while the test goes on.
    Process& speak() {
        return guard_.add(
            launch(home_, {}, "/usr/bin/paplay", {"--device=speaker", speech_file(home_).string()}));
    }

    std::vector<std::string> events() const { return recorded_event_names(*runner_.process); }

    // Where the page stands, as the user sees it: the status texts, the
    // orb's frame and which cards show.
    json view() {
        json seen = json::object();
        for (const char* selector : {".status-label", ".status-hint", ".footer-hint"}) {
            seen[selector] = text_of(element(selector));
        }
        const auto frame = element(".visualizer-wrap");
        seen["frame"] = frame ? (*frame)["classes"] : json(nullptr);
        for (const char* card :
             {".transcript-card", ".error-card", ".onboard-card", ".device-card", ".spinner-overlay"}) {
            seen[card] = element(card).has_value();
        }
        return seen;
    }

    bool recording() { return text_of(element(".footer-hint")) == "Solte para finalizar"; }

    murmo::testing::FakeBackend backend_{source_dir()};
    TestWindow target_;
};

// Ctrl+Shift+T over speech: the chord became a keyboard shortcut, its
// recording goes nowhere, and the page is back where it stood before.
TEST_F(MainPageDictation, AShortcutLeavesThePageAsItWasBeforeTheChord) {
    ASSERT_NO_FATAL_FAILURE(start_dictating());
    const json before = view();

    press_chord(display_.get());
    Process& speech = speak();
    EXPECT_TRUE(wait_until([&] { return recording(); })) << view().dump();
    send_key(display_.get(), "t", true);
    send_key(display_.get(), "t", false);
    EXPECT_TRUE(wait_exit(speech, kDictationTimeout));
    release_chord(display_.get());

    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 1, kDictationTimeout))
        << read_file(home_.log_path());
    json after;
    EXPECT_TRUE(wait_until([&] {
        after = view();
        return after == before;
    })) << "before the chord: "
        << before.dump() << "\nafter it: " << after.dump();
    EXPECT_EQ(events(),
              (std::vector<std::string>{"hotkey:record-start", "transcription:empty", "overlay:idle"}));
    EXPECT_TRUE(backend_.requests_to("POST", "/functions/v1/transcribe").empty())
        << backend_.requests().dump(2);
    EXPECT_TRUE(find_record(read_log(home_.log_path()), "[atalho] Ctrl+Shift foi um atalho de teclado"));
}

// A second chord pressed as soon as the first dictation's text arrives: the
// first one ends (its paste, then "overlay:idle") while the second records,
// and the page goes on showing the second one's recording, then its text.
TEST_F(MainPageDictation, AQuickSecondDictationKeepsItsStatusThroughTheFirstOnesEnd) {
    constexpr const char* kSecond = "Segunda frase.";
    // The application takes the text only this long after Ctrl+V, so the
    // first dictation ends well after the second chord's press.
    constexpr int kLatePasteMs = 600;
    backend_.configure({{"transcribe_queue",
                         {murmo::testing::transcription_answer(kSpoken, kFinalText),
                          murmo::testing::transcription_answer(kSecond, kSecond)}}});
    ASSERT_NO_FATAL_FAILURE(start_dictating({"--late-paste", std::to_string(kLatePasteMs)}));

    press_chord(display_.get());
    EXPECT_TRUE(wait_exit(speak(), kDictationTimeout));
    release_chord(display_.get());
    ASSERT_TRUE(wait_for_event(*runner_.process, "transcription:done", 1, kDictationTimeout))
        << read_file(home_.log_path());
    press_chord(display_.get());
    Process& speech = speak();
    ASSERT_TRUE(wait_for_event(*runner_.process, "hotkey:record-start", 2)) << read_file(home_.log_path());
    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 1, kDictationTimeout))
        << read_file(home_.log_path());
    const std::vector<std::string> seen = events();
    const auto second_start = std::find(std::find(seen.begin(), seen.end(), "hotkey:record-start") + 1,
                                        seen.end(), "hotkey:record-start");
    ASSERT_LT(second_start, std::find(seen.begin(), seen.end(), "overlay:idle"))
        << "the first dictation ended before the second chord: " << ::testing::PrintToString(seen);
    // Whatever the first one's end would do to the page, it has done by now.
    std::this_thread::sleep_for(Millis(300));
    EXPECT_TRUE(recording()) << view().dump();
    EXPECT_FALSE(element(".transcript-card")) << "the first dictation's text is back over the recording";

    EXPECT_TRUE(wait_exit(speech, kDictationTimeout));
    release_chord(display_.get());
    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 2, kDictationTimeout))
        << read_file(home_.log_path());
    expect_text(".status-label", "Concluído");
    expect_text(".transcript-text", kSecond);
    EXPECT_TRUE(wait_until([&] { return test_window_text(target_) == std::string(kFinalText) + kSecond; }))
        << test_window_text(target_);
}

// ---- Benchmarks (make bench) ------------------------------------------------------------

constexpr int kFirstLoadRuns = 5;
constexpr Millis kIdleSettle{5000};
constexpr Millis kIdleMeasure{60000};
constexpr double kIdleGoalPercent = 1.0;

// From the program's start to the main page's status view, in fresh homes;
// then what the program costs over a minute with the main page shown and
// idle (a signed-in user, before the onboarding is dismissed), the overlay
// showing a blank page, against both pages blank.
TEST_F(MainPage, DISABLED_ReportFirstLoadAndIdleCpu) {
    std::vector<double> loads;
    for (int run = 0; run < kFirstLoadRuns; ++run) {
        TestHome home;
        ProcessGuard guard;
        const auto started = std::chrono::steady_clock::now();
        CommandRunner runner = launch_command_runner(guard, home, {}, {}, "overlay");
        ASSERT_TRUE(wait_until(
            [&] { return text_of(page_element(runner, "main", ".status-label")) == "Pronto para ditar"; },
            kStartTimeout));
        loads.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(loads.begin(), loads.end());
    std::printf("BENCH main page: start to the status view %.0f ms median (%.0f to %.0f ms over %d starts; "
                "read every few tens of ms)\n",
                loads[loads.size() / 2], loads.front(), loads.back(), kFirstLoadRuns);

    murmo::testing::FakeBackend backend(source_dir());
    serve_dictations(backend, home_);
    const auto measure_idle = [&](std::string_view what, std::vector<EnvChange> pages, bool main_page) {
        const size_t warm = count_records(read_log(home_.log_path()), "Microfone pré-aquecido ✓");
        Process& murmo = guard_.add(launch(home_, std::move(pages), murmo_test_pages_binary()));
        const auto main = wait_for_window(display_.get(), murmo.pid, kMainTitle);
        ASSERT_TRUE(main);
        ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓", kStartTimeout, warm + 1));
        std::this_thread::sleep_for(kIdleSettle);
        const std::vector<pid_t> pids = process_tree(murmo.pid);
        const CpuSample from = sample_cpu(pids);
        const int frames = count_frames(display_.get(), *main, kIdleMeasure);
        print_cpu(what, from, sample_cpu(pids), pids.size(), main_page ? kIdleGoalPercent : 0);
        std::printf("BENCH %.*s: %d frames of \"main\" reached the screen\n", static_cast<int>(what.size()),
                    what.data(), frames);
        stop(murmo);
    };
    measure_idle("idle main page, blank overlay", {{"MURMO_TEST_OVERLAY_PAGE", "event-recorder.html"}}, true);
    measure_idle("both pages blank",
                 {{"MURMO_TEST_MAIN_PAGE", "event-recorder.html"}, {"MURMO_TEST_OVERLAY_PAGE", "event-recorder.html"}},
                 false);
}

}  // namespace
}  // namespace murmo::test
