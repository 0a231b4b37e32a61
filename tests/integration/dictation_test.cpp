// A whole dictation with real parts only: speech played into the virtual
// microphone while the chord is held through the X server, the recording
// sent to the fake backend on 127.0.0.1, and the answer typed into another
// application's text entry, with the clipboard given back afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"

namespace murmo::test {
namespace {

constexpr const char* kTargetTitle = "Editor de texto";
constexpr const char* kAnonKey = "chave-anonima";
constexpr const char* kSpoken = "olá mundo, este é um teste de ditado";
constexpr const char* kFinalText = "Olá mundo, este é um teste de ditado.";
constexpr uint64_t kFinalTextWords = 8;
constexpr const char* kEarlierClipboard = "texto copiado antes";

const std::vector<std::string> kEvents = {"hotkey:record-start", "hotkey:record-stop", "audio:ready",
                                          "transcription:empty", "transcription:skip", "transcription:error",
                                          "usage:update",        "transcription:done", "paste:done",
                                          "paste:error",         "overlay:idle"};

using murmo::testing::header_of;
using namespace std::string_literals;

int64_t steady_ms() {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Dictation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
        display_ = open_display();
        ASSERT_TRUE(display_);
        backend_.configure({{"jwt", jwt_},
                            {"anon_key", kAnonKey},
                            {"transcribe", murmo::testing::transcription_answer(kSpoken, kFinalText)}});
        home_.write_backend_config(backend_.base_url(), kAnonKey);
        home_.write_session(std::string(R"({"user_jwt":")") + jwt_ + R"(","refresh_token":"r-1"})");
    }

    // Speaks the phrase into `target` with the chord held, once the program
    // is ready, and waits for the dictation's end.
    void dictate_into(const TestWindow& target, const Process& murmo) {
        ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
        ASSERT_TRUE(activate_window(display_.get(), target.window));
        const fs::path speech = speech_file();
        press_chord(display_.get());
        ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
        release_chord(display_.get());
        ASSERT_TRUE(wait_for_event(murmo, "overlay:idle", 1, Millis(15000))) << read_file(home_.log_path());
    }

    fs::path speech_file() {
        const fs::path file = home_.root / "speech.wav";
        const std::string command =
            "espeak-ng -v pt-br -s 150 -w '" + file.string() + "' '" + std::string(kSpoken) + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return file;
    }

    // Murmo with the event recorder, its hook in place and its microphone
    // warm, and `target` in front.
    Process& start_murmo(const TestWindow& target) {
        Process& murmo = launch_event_recorder(guard_, home_, kEvents);
        EXPECT_TRUE(wait_for_log(home_.log_path(), "Hook de teclado Ctrl+Shift instalado ✓"));
        EXPECT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
        EXPECT_TRUE(activate_window(display_.get(), target.window));
        return murmo;
    }

    // What the backend takes for the session's access token.
    const std::string jwt_ = jwt_expiring_tomorrow("ditado");
    murmo::testing::FakeBackend backend_{source_dir()};
    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
};

TEST_F(Dictation, SpokenPhraseIsTypedIntoTheFocusedApplication) {
    const auto target = start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "entry"});
    ASSERT_TRUE(target);
    Process& murmo = launch_event_recorder(guard_, home_, kEvents);
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Hook de teclado Ctrl+Shift instalado ✓"));
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
    ASSERT_TRUE(copy_elsewhere(kEarlierClipboard));
    ASSERT_TRUE(activate_window(display_.get(), target->window));
    const fs::path speech = speech_file();
    const Ran length = run({"soxi", "-D", speech.string()});
    ASSERT_EQ(length.exit_code, 0);
    const auto speech_ms = static_cast<int64_t>(std::stod(length.output) * 1000);

    // The chord is held exactly as long as the speech plays.
    press_chord(display_.get());
    const int64_t held_from = steady_ms();
    ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
    const int64_t held_ms = steady_ms() - held_from;
    release_chord(display_.get());

    ASSERT_TRUE(wait_for_event(murmo, "overlay:idle", 1, Millis(15000))) << read_file(home_.log_path());
    EXPECT_EQ(recorded_event_names(murmo),
              (std::vector<std::string>{"hotkey:record-start", "hotkey:record-stop", "audio:ready",
                                        "usage:update", "transcription:done", "paste:done", "overlay:idle"}))
        << read_file(home_.log_path());

    // What reached the backend: one valid 16 kHz mono WAV as long as the
    // hold plus the tail (at most a second), with the session's tokens.
    // The chord warmed the function up first: one OPTIONS carrying the key
    // and nothing of the session.
    const nlohmann::json requests = backend_.requests();
    ASSERT_EQ(requests.size(), 2u) << requests.dump(2);
    const nlohmann::json& warm_up = requests[0];
    EXPECT_EQ(warm_up["method"], "OPTIONS");
    EXPECT_EQ(warm_up["path"], "/functions/v1/transcribe");
    EXPECT_EQ(header_of(warm_up, "apikey"), kAnonKey);
    EXPECT_FALSE(header_of(warm_up, "Authorization"));
    const nlohmann::json& request = requests[1];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(header_of(request, "Authorization"), "Bearer " + jwt_);
    ASSERT_EQ(request["parts"].size(), 1u) << request.dump(2);
    const nlohmann::json& part = request["parts"][0];
    EXPECT_EQ(part["name"], "audio");
    EXPECT_EQ(part["filename"], "recording.wav");
    EXPECT_EQ(part["content_type"], "audio/wav");
    ASSERT_TRUE(part["duration_ms"].is_number()) << "not a 16 kHz mono 16-bit WAV: " << part.dump();
    // The recording runs from the press to a second after the release, and
    // holds the whole speech. (While something plays into it, the virtual
    // microphone's sample count falls behind the wall clock by up to a
    // second, so the length alone says less.)
    const int64_t recorded_ms = part["duration_ms"].get<int64_t>();
    EXPECT_GE(recorded_ms, speech_ms) << "speech " << speech_ms << " ms";
    const auto records_so_far = read_log(home_.log_path());
    const auto stopped = find_record(records_so_far, "Parado: ");
    ASSERT_TRUE(stopped);
    const int64_t wall_ms =
        std::stoll(records_so_far[*stopped].message.substr(std::string("Parado: ").size()));
    EXPECT_GE(wall_ms, held_ms + 900) << "held " << held_ms << " ms";
    EXPECT_LE(wall_ms, held_ms + 1000 + 1000) << "held " << held_ms << " ms";

    for (const auto& event : recorded_events(murmo)) {
        if (event["event"] == "usage:update") {
            EXPECT_EQ(event["payload"],
                      (nlohmann::ordered_json{{"limit", 2000}, {"words", kFinalTextWords}}));
        }
        if (event["event"] == "transcription:done") {
            EXPECT_EQ(event["payload"]["final_text"], kFinalText);
            EXPECT_EQ(event["payload"]["duration_ms"], 321);
        }
    }

    EXPECT_TRUE(wait_until([&] { return test_window_text(*target) == kFinalText; }))
        << "the entry holds '" << test_window_text(*target) << "'";
    EXPECT_TRUE(wait_until([&] { return clipboard_elsewhere() == std::string(kEarlierClipboard); }))
        << "the clipboard holds '" << clipboard_elsewhere().value_or("(nothing)") << "'";
    const nlohmann::json usage = nlohmann::json::parse(read_file(home_.murmo_dir() / "usage.json"));
    EXPECT_EQ(usage["words"], kFinalTextWords);

    const auto records = read_log(home_.log_path());
    EXPECT_TRUE(find_record(records, "Transcrição OK (37 chars)"));
    EXPECT_TRUE(find_record(records, "Auto-paste OK ✓"));
    EXPECT_TRUE(find_record(records, "[paste] alvo digitável (UIA): sim"));
}

// Control characters in a transcription never reach the application: a
// terminal's escape sequence loses its escape, a NUL no longer ends the text
// there, CR LF lands as one line break. The log counts what was pasted, the
// pages get the answer as it came, and the copy and the tray's paste of the
// last transcription give the same text as the dictation's paste.
TEST_F(Dictation, ControlCharactersNeverReachTheFocusedApplication) {
    const std::string answer = "Linha um\x1b[31m\r\nlinha\0 dois\xC2\x9B\tfim."s;
    const std::string pasted = "Linha um[31m\nlinha dois\tfim.";
    backend_.configure({{"transcribe", murmo::testing::transcription_answer(kSpoken, answer)}});
    const auto target = start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "textview"});
    ASSERT_TRUE(target);
    CommandRunner runner = launch_command_runner(guard_, home_, kEvents, {}, "overlay");
    ASSERT_TRUE(runner.process);
    ASSERT_TRUE(copy_elsewhere(kEarlierClipboard));
    ASSERT_NO_FATAL_FAILURE(dictate_into(*target, *runner.process));
    EXPECT_EQ(count_of(recorded_event_names(*runner.process), "paste:done"), 1U)
        << read_file(home_.log_path());

    const auto holds_only_printable = [](const std::string& text) {
        return std::none_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F;
        });
    };
    const auto times_pasted = [&] {
        const std::string text = test_window_text(*target);
        size_t count = 0;
        for (size_t at = text.find(pasted); at != std::string::npos; at = text.find(pasted, at + 1)) ++count;
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return times_pasted() == 1; }))
        << "the view holds '" << test_window_text(*target) << "'";
    EXPECT_TRUE(holds_only_printable(test_window_text(*target))) << test_window_text(*target);
    EXPECT_EQ(test_window_text(*target).find("\xC2\x9B"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return clipboard_elsewhere() == std::string(kEarlierClipboard); }));
    EXPECT_TRUE(find_record(read_log(home_.log_path()), "Transcrição OK (28 chars)"))
        << read_file(home_.log_path());
    for (const auto& event : recorded_events(*runner.process)) {
        if (event["event"] == "transcription:done") {
            EXPECT_EQ(event["payload"]["final_text"], answer);
        }
    }

    const nlohmann::ordered_json copied = runner.call("copy_last_text");
    EXPECT_EQ(copied["ok"], true) << copied.dump();
    EXPECT_EQ(clipboard_elsewhere(), pasted);
    ASSERT_TRUE(activate_window(display_.get(), target->window));
    EXPECT_EQ(runner.call("test_tray_menu", {{"id", "paste_last"}})["ok"], true);
    EXPECT_TRUE(wait_until([&] { return times_pasted() == 2; }))
        << "the view holds '" << test_window_text(*target) << "'";
    EXPECT_TRUE(holds_only_printable(test_window_text(*target))) << test_window_text(*target);
}

// The second chord is held while the first dictation is pasted: the paste's
// Ctrl+V lets go of the user's Ctrl and Shift and presses them again, and
// the second recording goes on until the user lets go of the keys.
TEST_F(Dictation, TwoDictationsBackToBackBothLandWhole) {
    constexpr const char* kFirst = "Primeira frase.";
    constexpr const char* kSecond = " Segunda frase.";
    constexpr int kFirstAnswerDelayMs = 2500;
    const auto answer = [](const char* text, int delay_ms) {
        nlohmann::json delayed = murmo::testing::transcription_answer(text, text, 1);
        delayed["delay_ms"] = delay_ms;
        return delayed;
    };
    backend_.configure({{"transcribe_queue", {answer(kFirst, kFirstAnswerDelayMs), answer(kSecond, 0)}}});
    const auto target = start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "entry"});
    ASSERT_TRUE(target);
    Process& murmo = start_murmo(*target);
    ASSERT_TRUE(copy_elsewhere(kEarlierClipboard));
    const fs::path speech = speech_file();

    press_chord(display_.get());
    ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
    release_chord(display_.get());
    // The first recording's tail has ended; its answer takes a while.
    ASSERT_TRUE(wait_for_event(murmo, "hotkey:record-stop")) << read_file(home_.log_path());

    press_chord(display_.get());
    const int64_t held_from = steady_ms();
    ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Auto-paste OK ✓", Millis(15000)))
        << read_file(home_.log_path());
    ASSERT_TRUE(wait_until([&] { return test_window_text(*target) == kFirst; })) << test_window_text(*target);
    // A chord ended by the paste would be released within moments of it.
    std::this_thread::sleep_for(Millis(500));
    EXPECT_EQ(count_records(read_log(home_.log_path()), "[atalho] Released ✓"), 1U)
        << "the paste ended the held chord\n"
        << read_file(home_.log_path());
    EXPECT_EQ(count_of(recorded_event_names(murmo), "hotkey:record-stop"), 1U);
    const int64_t held_ms = steady_ms() - held_from;
    release_chord(display_.get());

    ASSERT_TRUE(wait_for_event(murmo, "overlay:idle", 2, Millis(15000))) << read_file(home_.log_path());
    EXPECT_TRUE(wait_until([&] { return test_window_text(*target) == std::string(kFirst) + kSecond; }))
        << "the entry holds '" << test_window_text(*target) << "'";
    EXPECT_TRUE(wait_until([&] { return clipboard_elsewhere() == std::string(kEarlierClipboard); }))
        << "the clipboard holds '" << clipboard_elsewhere().value_or("(nothing)") << "'";
    EXPECT_EQ(backend_.requests_to("POST", "/functions/v1/transcribe").size(), 2U);
    const std::vector<std::string> names = recorded_event_names(murmo);
    EXPECT_EQ(count_of(names, "paste:done"), 2U) << ::testing::PrintToString(names);
    EXPECT_EQ(count_of(names, "hotkey:record-start"), 2U) << ::testing::PrintToString(names);

    // The second recording ran from its press to a second after its release.
    const auto records = read_log(home_.log_path());
    const auto first_stop = find_record(records, "Parado: ");
    ASSERT_TRUE(first_stop);
    const auto second_stop = find_record(records, "Parado: ", *first_stop + 1);
    ASSERT_TRUE(second_stop);
    const int64_t wall_ms = std::stoll(records[*second_stop].message.substr(std::string("Parado: ").size()));
    EXPECT_GE(wall_ms, held_ms + 900) << "held " << held_ms << " ms";
    EXPECT_EQ(count_records(records, "[atalho] Released ✓"), 2U);
}

// Ctrl+Shift+Left selects the word before the cursor: the speech heard
// meanwhile is nobody's dictation, and the selection stays as made.
TEST_F(Dictation, AShortcutOverSpeechSendsNothingAndKeepsTheSelection) {
    constexpr const char* kText = "uma frase inteira";
    const auto target =
        start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "entry", "--text", kText});
    ASSERT_TRUE(target);
    Process& murmo = start_murmo(*target);
    const auto selection = [&] {
        nlohmann::json last;
        for (const nlohmann::json& line : read_json_lines(target->process->stdout_path)) {
            if (line.contains("selection")) last = line["selection"];
        }
        return last;
    };
    send_key(display_.get(), "End", true);
    send_key(display_.get(), "End", false);
    ASSERT_TRUE(wait_until([&] { return selection() == nlohmann::json::array({17, 17}); })) << selection();
    const fs::path speech = speech_file();

    press_chord(display_.get());
    send_key(display_.get(), "Left", true);
    send_key(display_.get(), "Left", false);
    ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
    release_chord(display_.get());

    ASSERT_TRUE(wait_for_event(murmo, "overlay:idle")) << read_file(home_.log_path());
    EXPECT_EQ(recorded_event_names(murmo),
              (std::vector<std::string>{"hotkey:record-start", "transcription:empty", "overlay:idle"}));
    EXPECT_TRUE(backend_.requests_to("POST", "/functions/v1/transcribe").empty())
        << backend_.requests().dump(2);
    // "inteira", the last word, typed right after the Shift.
    EXPECT_EQ(selection(), nlohmann::json::array({10, 17}));
    EXPECT_EQ(test_window_text(*target), "") << "the entry's text changed";
    const auto records = read_log(home_.log_path());
    const auto dropped =
        find_record(records, "[atalho] Ctrl+Shift foi um atalho de teclado — gravação descartada");
    ASSERT_TRUE(dropped) << read_file(home_.log_path());
    EXPECT_EQ(records[*dropped].level, "INFO");
    EXPECT_EQ(records[*dropped].target, "murmo_lib::hotkey");
    EXPECT_FALSE(find_record(records, "Parado: "));
    EXPECT_FALSE(find_record(records, "Áudio: "));
}

// The backend no longer takes the session's access token: the processing
// renews the session once and sends the recording again with the new token.
TEST_F(Dictation, RejectedTokenIsRenewedAndTheRetryLands) {
    backend_.configure({{"jwt", "outro-jwt"}, {"unauthorized_body", nullptr}, {"refresh_tokens", {"r-1"}}});
    const auto target = start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "entry"});
    ASSERT_TRUE(target);
    Process& murmo = launch_event_recorder(guard_, home_, kEvents);
    ASSERT_NO_FATAL_FAILURE(dictate_into(*target, murmo));
    EXPECT_EQ(recorded_event_names(murmo),
              (std::vector<std::string>{"hotkey:record-start", "hotkey:record-stop", "audio:ready",
                                        "usage:update", "transcription:done", "paste:done", "overlay:idle"}))
        << read_file(home_.log_path());

    const std::vector<nlohmann::json> sent = backend_.requests_to("POST", "/functions/v1/transcribe");
    const std::vector<nlohmann::json> refreshes = backend_.requests_to("POST", "/auth/v1/token");
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0]["body"], R"({"refresh_token":"r-1"})");
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer " + jwt_);
    const std::optional<std::string> retried_with = header_of(sent[1], "Authorization");
    ASSERT_TRUE(retried_with);
    EXPECT_NE(*retried_with, "Bearer " + jwt_);
    EXPECT_EQ(sent[1]["parts"][0]["sha256"], sent[0]["parts"][0]["sha256"]) << "the same recording";

    const auto records = read_log(home_.log_path());
    const auto rejected = find_record(records, "Token rejeitado (Servidor retornou 401 Unauthorized)");
    const auto renewed = find_record(records, "jwt-refresh: JWT renovado ✓");
    ASSERT_TRUE(rejected && renewed);
    EXPECT_LT(*rejected, *renewed);
    EXPECT_TRUE(wait_until([&] { return test_window_text(*target) == kFinalText; }))
        << "the entry holds '" << test_window_text(*target) << "'";
    const std::string log = read_file(home_.log_path());
    EXPECT_EQ(log.find(jwt_), std::string::npos) << "a token in the log";
    EXPECT_EQ(log.find(retried_with->substr(std::string("Bearer ").size())), std::string::npos);
}

// The backend rejects the token and the refresh token is gone too: the
// session ends and the pages learn why.
TEST_F(Dictation, RejectedTokenOfARevokedSessionReachesThePagesAsAnError) {
    backend_.configure({{"jwt", "outro-jwt"}, {"unauthorized_body", nullptr}});
    const auto target = start_test_window(guard_, home_, {"--title", kTargetTitle, "--widget", "entry"});
    ASSERT_TRUE(target);
    Process& murmo = launch_event_recorder(guard_, home_, kEvents);
    ASSERT_NO_FATAL_FAILURE(dictate_into(*target, murmo));
    EXPECT_EQ(recorded_event_names(murmo),
              (std::vector<std::string>{"hotkey:record-start", "hotkey:record-stop", "audio:ready",
                                        "transcription:error", "overlay:idle"}));
    for (const auto& event : recorded_events(murmo)) {
        if (event["event"] == "transcription:error") {
            EXPECT_EQ(event["payload"], "Sessão expirada — abra o Murmo e faça login novamente");
        }
    }
    const auto records = read_log(home_.log_path());
    EXPECT_TRUE(find_record(records, "Token rejeitado (Servidor retornou 401 Unauthorized)"));
    EXPECT_TRUE(find_record(records, "jwt-refresh: refresh token revogado"));
    EXPECT_FALSE(fs::exists(home_.murmo_dir() / "session.json"));
    EXPECT_EQ(backend_.requests_to("POST", "/functions/v1/transcribe").size(), 1u) << "no second attempt";
    EXPECT_EQ(test_window_text(*target), "");
}

}  // namespace
}  // namespace murmo::test
