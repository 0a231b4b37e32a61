// The processing of a recording: the events and log lines of every path, the
// single retry after a rejected token, what is kept, counted and pasted, and
// two pastes that never interleave.
#include "hotkey/processing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "config/app_state.h"
#include "config/paths.h"
#include "fake_backend/fake_backend.h"
#include "hotkey/usage.h"
#include "logging/logging.h"
#include "refresh/refresh.h"
#include "shell/shell.h"
#include "unit/event_log.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

// The token shows in each recorded transcription call, so the two values tell a first attempt from
// a retry made after the refresh.
constexpr const char* kOldJwt = "jwt-velho";
constexpr const char* kNewJwt = "jwt-novo";
// Stands in the state before each case; finding it afterwards proves that a path left the last
// text untouched.
constexpr const char* kPreviousText = "texto anterior";
// The fixed total the scripted usage step returns, whatever the text. Seeing 42 in the usage event
// shows that the event carries the step's answer.
constexpr uint64_t kUsageTotal = 42;
constexpr const char* kSkipText = "Configure ~/.murmo/config.toml e faça login para ativar a transcrição";
constexpr const char* kExpiredText = "Sessão expirada — abra o Murmo e faça login novamente";
constexpr const char* kNoFieldText = "Nenhum campo de texto estava em foco";
// Long enough for the other thread to reach its own paste while this one is still running, so a
// lack of mutual exclusion would show in the recorded order.
constexpr std::chrono::milliseconds kPasteTakes{30};
// Counts as a rejected token because of the 401: the word "token" does not occur in it.
constexpr const char* kUnauthorized = "Servidor retornou 401 Unauthorized: {\"msg\":\"Invalid JWT\"}";

// The initialisers run from top to bottom, so `raw_text` copies the text before `final_text` moves
// it away. Putting the move first would leave the raw text with only its prefix.
TranscriptionResult transcription(std::string final_text) {
    return TranscriptionResult{.raw_text = "bruto: " + final_text,
                               .final_text = std::move(final_text),
                               .duration_ms = 812,
                               .whisper_only = true};
}

// Must repeat the duration and the flag set in transcription(). The keys stand in the order the
// event is expected to have, since payloads are compared as dumped text.
ordered_json done_payload(const std::string& final_text) {
    return {{"duration_ms", 812},
            {"final_text", final_text},
            {"raw_text", "bruto: " + final_text},
            {"whisper_only", true}};
}

ordered_json usage_payload() {
    return {{"limit", 2000}, {"words", kUsageTotal}};
}

// The bytes are filler, not a real WAV, because the scripted transcription looks only at their
// number. The default of 44 is what appears at the end of the recorded calls, as in "transcribe
// jwt-velho 44".
RecordingResult recording(uint64_t duration_ms, float peak, size_t wav_bytes = 44) {
    return RecordingResult{.wav = std::vector<uint8_t>(wav_bytes, 7),
                           .duration_ms = duration_ms,
                           .peak_level = peak,
                           .vad_trimmed = false};
}

// The window label is left out because events() has already checked that it is empty.
struct Event {
    std::string name;
    ordered_json payload;
};

// One dictation's world: what the backend, the refresh, the focus test and
// the clipboard answer, and the order in which processing asked them.
struct Script {
    // Used up from the front, one per transcription call. A call with none left throws, so a case
    // lists exactly as many answers as it expects requests: one normally, two with a retry.
    std::deque<Result<TranscriptionResult>> answers{};
    bool refresh_succeeds = false;
    // Matters only together with `refresh_succeeds`: false then means that the refresh reports
    // success but leaves the configuration without a token.
    bool session_survives_refresh = true;
    bool text_field = true;
    Result<void> paste_result{};
};

// Runs the real processing with its outside steps replaced by recorders. Results can be seen in
// four places: the emitted events, the recorded calls, the log file and the last text in the
// state. The state and configuration are shared with the shell, which is how processing finds
// them, so a token changed by a step is visible to the next attempt.
class Processing : public ::testing::Test {
  protected:
    void SetUp() override {
        // Colours are off because the tests search for plain text, and escape codes between level
        // and message would break the match. The log lies in the temporary folder, so each test
        // starts with its own.
        logging::init_logging_with({"debug", logging::ColourChoice::Never, folder_.path / "log"});
        state_ = std::make_shared<AppState>();
        set_last_text(*state_, kPreviousText);
        shell::manage(state_);
        configure(true, true);
    }
    void TearDown() override {
        // The shell keeps what it was given beyond the life of the fixture, so both are replaced
        // by null for the next test. Logging is then pointed away from the file before the member
        // `folder_` is destroyed.
        shell::manage(std::shared_ptr<AppConfig>());
        shell::manage(std::shared_ptr<AppState>());
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    }

    // Tells apart two states that processing must treat alike: no configuration at all, and one
    // without a token. With `with_config` false, `config_` is null, so the scripted refresh must
    // not be reached.
    void configure(bool with_config, bool signed_in) {
        if (!with_config) {
            shell::manage(std::shared_ptr<AppConfig>());
            config_ = nullptr;
            return;
        }
        config_ = std::make_shared<AppConfig>();
        // The two trailing slashes are deliberate: the scripted transcription expects the address
        // with a single slash before "functions", so processing has to strip them all.
        config_->supabase_url = "https://projeto.example//";
        config_->anon_key = "anon";
        if (signed_in) config_->user_jwt = kOldJwt;
        shell::manage(config_);
    }

    // The steps keep a reference to `script` and the fixture's pointer, so the script must outlive
    // every run that uses them. Each step records its name before it answers, which gives one list
    // in the order processing asked.
    ProcessingSteps steps_for(Script& script) {
        ProcessingSteps steps;
        steps.transcribe = [this, &script](const Endpoint& endpoint, std::vector<uint8_t> wav) {
            EXPECT_EQ(endpoint.url, "https://projeto.example/functions/v1/transcribe");
            EXPECT_EQ(endpoint.anon_key, "anon");
            call(fmt::format("transcribe {} {}", endpoint.jwt, wav.size()));
            // Makes a surplus request fail loudly. A missing request is caught the other way
            // round, by the check that no answers are left.
            if (script.answers.empty()) throw std::logic_error("unexpected transcription");
            Result<TranscriptionResult> answer = script.answers.front();
            script.answers.pop_front();
            return answer;
        };
        steps.refresh = [this, &script] {
            call("refresh");
            if (script.refresh_succeeds) {
                // Processing may read the token from another thread, so it is changed only under
                // its mutex, as any other writer of this field must do.
                std::lock_guard lock(config_->user_jwt_mutex);
                config_->user_jwt =
                    script.session_survives_refresh ? std::optional<std::string>(kNewJwt) : std::nullopt;
            }
            // True even when the session was removed, so that processing has to look at the token
            // itself and not trust the result alone.
            return script.refresh_succeeds;
        };
        steps.save_clipboard = [this](const PasteTurn&) { call("save_clipboard"); };
        steps.restore_focus = [this] { call("restore_focus"); };
        steps.is_text_field = [this, &script] {
            call("is_text_field");
            return script.text_field;
        };
        // As the real one: the text goes on the clipboard before the
        // field test, which runs in the pause before the keys.
        steps.paste = [this, &script](const PasteTurn&, std::string_view text,
                                      const BeforeKeys& before_keys) {
            call(fmt::format("paste [{}]", text));
            // The callback is processing's own and is what calls `is_text_field`, hence that entry
            // falls between "paste" and "keys". Its result says whether a fetch of the clipboard
            // is to be awaited: true with a text field in focus, false without.
            call(before_keys() ? "keys: a fetch awaited" : "keys: no fetch awaited");
            return script.paste_result;
        };
        steps.record_usage = [this](std::string_view text) {
            call(fmt::format("record_usage [{}]", text));
            return kUsageTotal;
        };
        steps.save_usage = [this] { call("save_usage"); };
        // Without this each case that pastes would wait for the real pause after the focus is
        // given back.
        steps.focus_settle_delay = std::chrono::milliseconds(0);
        return steps;
    }

    // Locked because two dictations record from two threads at once in the last test; the order in
    // the list is the order in which they got the lock.
    void call(std::string what) {
        std::lock_guard guard(calls_lock_);
        calls_.push_back(std::move(what));
    }
    std::vector<std::string> calls() {
        std::lock_guard guard(calls_lock_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard guard(calls_lock_);
        calls_.clear();
    }

    // Checks on the way that each event is addressed to all windows, so no test that goes through
    // here needs to test the label.
    std::vector<Event> events() const {
        std::vector<Event> seen;
        for (const testing::EmittedEvent& event : events_.all()) {
            EXPECT_EQ(event.label, "") << event.name << " goes to every window";
            seen.push_back({event.name, event.payload});
        }
        return seen;
    }

    // Reads the whole file from the start, so the text also holds the lines of cases that ran
    // earlier in the same test.
    std::string log_text() const {
        std::ifstream in(folder_.path / "log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared first and therefore destroyed last, after the members that follow. The event log
    // below takes over the shell's sink when it is constructed, before SetUp, and gives it up when
    // it is destroyed.
    testing::TempDir folder_;
    testing::EventLog events_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<AppConfig> config_;

  private:
    std::mutex calls_lock_;
    std::vector<std::string> calls_;
};

void expect_events(const std::vector<Event>& seen, const std::vector<Event>& expected,
                   const std::string& what) {
    // Stops this helper, not the calling test, when the counts differ; the loop may then index
    // both lists with one counter.
    ASSERT_EQ(seen.size(), expected.size()) << what;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].name, expected[i].name) << what << " #" << i;
        // Compared as text, so the order of the keys counts too.
        EXPECT_EQ(seen[i].payload.dump(), expected[i].payload.dump()) << what << " " << seen[i].name;
    }
}

// Each case runs one recording and compares the complete list of events, the complete list of
// calls and the last text, but only selected log lines. An extra step therefore fails a case just
// as a missing one does.
TEST_F(Processing, EveryPathInOrder) {
    constexpr float kLoud = 0.5f;
    const std::string text = "Olá, você ok";  // 12 characters in 14 bytes
    const std::string transcribe_old = fmt::format("transcribe {} 44", kOldJwt);
    const std::string transcribe_new = fmt::format("transcribe {} 44", kNewJwt);
    // The order carries rules: the words are counted before anything is pasted, the clipboard is
    // read before the focus goes back, and the usage is saved last, once the paste is over.
    const std::vector<std::string> paste_calls = {"record_usage [Olá, você ok]",
                                                  "save_clipboard",
                                                  "restore_focus",
                                                  "paste [Olá, você ok]",
                                                  "is_text_field",
                                                  "keys: a fetch awaited",
                                                  "save_usage"};
    auto with_transcription = [&](std::vector<std::string> before) {
        before.insert(before.end(), paste_calls.begin(), paste_calls.end());
        return before;
    };
    const std::vector<Event> pasted = {{"usage:update", usage_payload()},
                                       {"transcription:done", done_payload(text)},
                                       {"paste:done", nullptr}};

    // Each default describes the uneventful case, so an entry names only what differs. An entry
    // without `calls` asserts that no step ran at all, and one without `last_text` that the
    // earlier text stayed.
    struct Case {
        std::string name{};
        RecordingResult recording{};
        bool configured = true;
        bool signed_in = true;
        Script script{};
        std::vector<std::string> calls{};
        std::vector<Event> events{};  // between "audio:ready" and "overlay:idle"
        std::vector<std::string> log_lines{};
        std::string last_text = kPreviousText;
    };
    std::vector<Case> cases;
    // The peak 0.0199 is below the threshold although the log rounds it to 0.020, so the
    // comparison must use the exact value, not the printed one.
    cases.push_back(
        {.name = "silent",
         .recording = recording(5000, 0.0199f),
         .events = {{"transcription:empty", nullptr}},
         .log_lines = {"INFO  murmo_lib::hotkey] Sem fala detectada (peak=0.020, 5000ms) — pulando "
                       "transcrição"}});
    // Either condition is enough to drop a recording: at full level, 349 ms is still one
    // millisecond too short.
    cases.push_back({.name = "349 ms however loud",
                     .recording = recording(349, 1.0f),
                     .events = {{"transcription:empty", nullptr}},
                     .log_lines = {"Sem fala detectada (peak=1.000, 349ms) — pulando transcrição"}});
    cases.push_back({.name = "NaN peak but short",
                     .recording = recording(100, std::nanf("")),
                     .events = {{"transcription:empty", nullptr}}});
    // Both limits are inclusive: 350 ms and a peak of 0.02 are each the smallest value that is
    // still sent. The 0.02f here has to compare as not below the limit, so the limit's type and
    // rounding matter.
    cases.push_back({.name = "350 ms at exactly 0.02 is sent",
                     .recording = recording(350, 0.02f),
                     .script = {.answers = {transcription(text)}},
                     .calls = with_transcription({transcribe_old}),
                     .events = pasted,
                     .log_lines = {"INFO  murmo_lib::hotkey] Transcrição OK (12 chars)",
                                   "INFO  murmo_lib::hotkey] Auto-paste OK ✓"},
                     .last_text = text});
    // Every ordered comparison with NaN is false, so a test for "below the threshold" does not
    // hold and the recording is sent. Turning that test round into "not at least the threshold"
    // would drop it instead.
    cases.push_back({.name = "NaN peak is sent",
                     .recording = recording(1000, std::nanf("")),
                     .script = {.answers = {transcription(text)}},
                     .calls = with_transcription({transcribe_old}),
                     .events = pasted,
                     .last_text = text});
    cases.push_back({.name = "no configuration",
                     .recording = recording(1000, kLoud),
                     .configured = false,
                     .events = {{"transcription:skip", kSkipText}},
                     .log_lines = {"WARN  murmo_lib::hotkey] Configuração Supabase ausente"}});
    cases.push_back({.name = "not signed in",
                     .recording = recording(1000, kLoud),
                     .signed_in = false,
                     .events = {{"transcription:skip", kSkipText}},
                     .log_lines = {"WARN  murmo_lib::hotkey] Configuração Supabase ausente"}});
    // "JWT expired" with status 500 contains neither 401 nor "token", so it is reported as it came
    // and no refresh is tried.
    cases.push_back({.name = "error without the token test",
                     .recording = recording(1000, kLoud),
                     .script = {.answers = {make_error("Servidor retornou 500: JWT expired")}},
                     .calls = {transcribe_old},
                     .events = {{"transcription:error", "Servidor retornou 500: JWT expired"}},
                     .log_lines = {"ERROR murmo_lib::hotkey] Transcrição falhou: Servidor retornou 500: JWT "
                                   "expired"}});
    // The second call carries the new token, which shows that it is read from the configuration
    // again after the refresh. The user sees the events of an ordinary success; only the log tells
    // of the retry.
    cases.push_back(
        {.name = "401, refresh, retry succeeds",
         .recording = recording(1000, kLoud),
         .script = {.answers = {make_error(kUnauthorized), transcription(text)}, .refresh_succeeds = true},
         .calls = with_transcription({transcribe_old, "refresh", transcribe_new}),
         .events = pasted,
         .log_lines = {fmt::format("WARN  murmo_lib::hotkey] Token rejeitado ({}) — renovando JWT e "
                                   "repetindo transcrição",
                                   kUnauthorized)},
         .last_text = text});
    // Shows that the word is matched in any case. When the refresh fails, the page gets the
    // request to sign in again, not the server's text.
    cases.push_back(
        {.name = "token in capitals, refresh fails",
         .recording = recording(1000, kLoud),
         .script = {.answers = {make_error("Invalid TOKEN")}, .refresh_succeeds = false},
         .calls = {transcribe_old, "refresh"},
         .events = {{"transcription:error", kExpiredText}},
         .log_lines = {fmt::format("ERROR murmo_lib::hotkey] Transcrição falhou mesmo após renovar o "
                                   "token: {}",
                                   kExpiredText)}});
    // The refresh reports success, yet there is no token to retry with, so the outcome is the same
    // as a failed refresh and no second request goes out.
    cases.push_back({.name = "refresh leaves no session",
                     .recording = recording(1000, kLoud),
                     .script = {.answers = {make_error(kUnauthorized)},
                                .refresh_succeeds = true,
                                .session_survives_refresh = false},
                     .calls = {transcribe_old, "refresh"},
                     .events = {{"transcription:error", kExpiredText}}});
    // A second rejection ends the attempt, otherwise a server that keeps answering 401 would cause
    // an endless loop. Here the server's second error is reported, since the refresh itself did
    // succeed.
    cases.push_back(
        {.name = "retry fails with 401 again: no second refresh",
         .recording = recording(1000, kLoud),
         .script = {.answers = {make_error("token inválido"), make_error(kUnauthorized)},
                    .refresh_succeeds = true},
         .calls = {transcribe_old, "refresh", transcribe_new},
         .events = {{"transcription:error", kUnauthorized}},
         .log_lines = {fmt::format("Transcrição falhou mesmo após renovar o token: {}", kUnauthorized)}});
    // Includes a no-break space (C2 A0) and an ideographic space (E3 80 80), so blank is judged by
    // Unicode white space, not by ASCII alone. Nothing is counted or pasted, and the last text
    // stays.
    cases.push_back({.name = "blank final text",
                     .recording = recording(1000, kLoud),
                     .script = {.answers = {transcription(" \n\t\r\n\xC2\xA0\xE3\x80\x80 ")}},
                     .calls = {transcribe_old},
                     .events = {{"transcription:empty", nullptr}},
                     .log_lines = {"INFO  murmo_lib::hotkey] Transcrição vazia — nada para colar"}});
    // The success line with 0 characters comes from the answer's arrival; whether the text is
    // blank is decided after it.
    cases.push_back(
        {.name = "blank after a retry",
         .recording = recording(1000, kLoud),
         .script = {.answers = {make_error(kUnauthorized), transcription("")}, .refresh_succeeds = true},
         .calls = {transcribe_old, "refresh", transcribe_new},
         .events = {{"transcription:empty", nullptr}},
         .log_lines = {"Transcrição OK (0 chars)", "Transcrição vazia — nada para colar"}});
    // Blanks are only tested for, not trimmed: the space, three letters and line feed make the 5
    // characters logged, and the same text is counted, pasted and kept.
    cases.push_back({.name = "leading blank kept",
                     .recording = recording(1000, kLoud),
                     .script = {.answers = {transcription(" olá\n")}},
                     .calls = {transcribe_old, "record_usage [ olá\n]", "save_clipboard", "restore_focus",
                               "paste [ olá\n]", "is_text_field", "keys: a fetch awaited", "save_usage"},
                     .events = {{"usage:update", usage_payload()},
                                {"transcription:done", done_payload(" olá\n")},
                                {"paste:done", nullptr}},
                     .log_lines = {"Transcrição OK (5 chars)"},
                     .last_text = " olá\n"});
    // The pages get the answer as it came; what is kept, counted, pasted and
    // logged has no control characters.
    const std::string with_controls = "\x1b[1mOlá\x1b[0m,\r\nvocê\0 ok\xC2\x9B"s;
    // Only the escape bytes go, so the visible rest "[1m" and "[0m" stays. CR LF becomes one line
    // feed, NUL and U+009B vanish, and 18 characters remain: 9 up to "[0m", the comma, the line
    // feed and the 7 of "você ok".
    const std::string pastable = "[1mOlá[0m,\nvocê ok";
    cases.push_back({.name = "control characters",
                     .recording = recording(1000, kLoud),
                     .script = {.answers = {transcription(with_controls)}},
                     .calls = {transcribe_old, "record_usage [" + pastable + "]", "save_clipboard",
                               "restore_focus", "paste [" + pastable + "]", "is_text_field", "keys: a fetch awaited",
                               "save_usage"},
                     .events = {{"usage:update", usage_payload()},
                                {"transcription:done", done_payload(with_controls)},
                                {"paste:done", nullptr}},
                     .log_lines = {"INFO  murmo_lib::hotkey] Transcrição OK (18 chars)"},
                     .last_text = pastable});
    // The final CR LF survives as one line feed, which gives the logged count of 1. That line feed
    // is blank, so the answer is treated as empty: the blank test has to look at the cleaned text.
    cases.push_back({.name = "nothing but control characters",
                     .recording = recording(1000, kLoud),
                     .script = {.answers = {transcription("\x1b\x07\0\r\n"s)}},
                     .calls = {transcribe_old},
                     .events = {{"transcription:empty", nullptr}},
                     .log_lines = {"Transcrição OK (1 chars)", "Transcrição vazia — nada para colar"}});
    // The text is already kept and counted when the paste fails, so the user can still get at it.
    // The usage is saved on this path too.
    cases.push_back(
        {.name = "paste fails",
         .recording = recording(1000, kLoud),
         .script = {.answers = {transcription(text)},
                    .paste_result = make_error("Falha ao escrever clipboard: sem dono")},
         .calls = with_transcription({transcribe_old}),
         .events = {{"usage:update", usage_payload()},
                    {"transcription:done", done_payload(text)},
                    {"paste:error", "Falha ao escrever clipboard: sem dono"}},
         .log_lines = {"ERROR murmo_lib::hotkey] Auto-paste falhou: Falha ao escrever clipboard: sem "
                       "dono"},
         .last_text = text});
    // The paste step succeeds here, but with no field in focus nobody knows where the keys went,
    // so the page gets "paste:error" in place of "paste:done". The text remains available as the
    // last text.
    cases.push_back(
        {.name = "no text field: pasted all the same, with no fetch awaited",
         .recording = recording(1000, kLoud),
         .script = {.answers = {transcription(text)}, .text_field = false},
         .calls = {transcribe_old, "record_usage [Olá, você ok]", "save_clipboard", "restore_focus",
                   "paste [Olá, você ok]", "is_text_field", "keys: no fetch awaited", "save_usage"},
         .events = {{"usage:update", usage_payload()},
                    {"transcription:done", done_payload(text)},
                    {"paste:error", kNoFieldText}},
         .log_lines = {"WARN  murmo_lib::hotkey] Auto-paste sem campo de texto em foco — popup de "
                       "resgate"},
         .last_text = text});

    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once for the whole table, so events, calls, last text and
        // configuration are reset by hand; otherwise a case would see the leavings of the one
        // before.
        events_.clear();
        clear_calls();
        set_last_text(*state_, kPreviousText);
        configure(c.configured, c.signed_in);
        const uint64_t duration_ms = c.recording.duration_ms;

        process_recording_with(std::move(c.recording), steps_for(c.script));

        // Every path is framed by the same two events, so they are added here and the table lists
        // only what lies between.
        std::vector<Event> expected = {{"audio:ready", nullptr}};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        expected.push_back({"overlay:idle", nullptr});
        std::vector<Event> seen = events();
        // Needed before front(), which is undefined on an empty list.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().payload["duration_ms"], duration_ms);
        seen.front().payload = nullptr;  // its payload has a test of its own
        expect_events(seen, expected, c.name);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_TRUE(c.script.answers.empty()) << "every answer was asked for";
        EXPECT_EQ(get_last_text(*state_), c.last_text);
        const std::string log = log_text();
        for (const std::string& line : c.log_lines) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }
}

TEST_F(Processing, AudioReadyPayloadAndLine) {
    struct Case {
        float peak;
        const char* payload;
        const char* line;
    };
    // The peak is a float widened to double, so 0.3 appears with the digits of the nearest float.
    // JSON has no NaN or infinity and the library writes null for both, while the log line still
    // prints "nan" and "inf".
    const Case cases[] = {
        {0.3f,
         R"({"duration_ms":1200,"peak_level":0.30000001192092896,"vad_trimmed":false,"wav_size_bytes":38444})",
         "INFO  murmo_lib::hotkey] Áudio: 1200ms 38444 bytes peak=0.300 vad=false"},
        {std::nanf(""),
         R"({"duration_ms":1200,"peak_level":null,"vad_trimmed":false,"wav_size_bytes":38444})",
         "bytes peak=nan vad=false"},
        {std::numeric_limits<float>::infinity(),
         R"({"duration_ms":1200,"peak_level":null,"vad_trimmed":false,"wav_size_bytes":38444})", "peak=inf"},
    };
    // Without a configuration processing stops after "audio:ready" and the skip event, so the
    // empty script is never asked for an answer.
    configure(false, false);
    for (const Case& c : cases) {
        events_.clear();
        Script script;
        process_recording_with(recording(1200, c.peak, 38444), steps_for(script));
        const std::vector<Event> seen = events();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().name, "audio:ready");
        EXPECT_EQ(seen.front().payload.dump(), c.payload);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }
}

TEST_F(Processing, WordsAreCountedInTheRealUsageFile) {
    // Points the usage file into the temporary folder, so it must be in place before usage_path()
    // is called below.
    testing::ScopedEnv home("HOME", folder_.path);
    const uint64_t week = current_week();
    std::filesystem::create_directories(usage_path().parent_path());
    // Dated with the current week so that counting goes on from 100 and does not start anew. The
    // doubled braces are fmt's way to write a literal one, and the unnamed stream is closed at the
    // end of the statement, before anything reads the file.
    std::ofstream(usage_path()) << fmt::format(R"({{"week":{},"words":100}})", week);

    // The first answer has seven words, which takes the count from 100 to 107; the blanks around
    // them add none. The second answer serves the second run below, as both runs share this
    // script.
    Script script{
        .answers = {transcription("  um dois três quatro cinco seis sete\n"), transcription("\n \n")}};
    ProcessingSteps steps = steps_for(script);
    steps.record_usage = add_usage;
    steps.save_usage = save_usage;
    process_recording_with(recording(1000, 0.5f), steps);
    ASSERT_EQ(events_.named("usage:update").size(), 1U);
    EXPECT_EQ(events_.named("usage:update")[0].payload.dump(), R"({"limit":2000,"words":107})");
    // On the disk once the dictation is over.
    EXPECT_EQ(load_usage(), (Usage{week, 107}));

    // Only blanks: the week's count stays as it was.
    process_recording_with(recording(1000, 0.5f), steps);
    // Still one event in the list, which was not cleared: the blank answer emitted no update.
    EXPECT_EQ(events_.named("usage:update").size(), 1U);
    EXPECT_EQ(words_this_week(), 107U);
}

// The real transcription request against the fake backend on 127.0.0.1;
// only the desktop's part (focus and clipboard) is stood in for.
TEST_F(Processing, ThroughTheRealTranscription) {
    testing::ScopedEnv home("HOME", folder_.path);
    testing::FakeBackend backend;
    // The payload as the fake backend's answer should produce it. Its final text has two words,
    // which is the basis of the count checked at the end.
    const std::string done = R"({"duration_ms":120,"final_text":"Olá, mundo.","raw_text":"ola mundo",)"
                             R"("whisper_only":false})";
    struct Case {
        const char* name;
        const char* jwt;
        // Null leaves the backend with its own answer to a bad token, which is reported as a 401
        // and starts a refresh. An object replaces that body, and its "error" text then becomes
        // the whole message.
        nlohmann::json unauthorized_body;
        bool refresh_renews;  // else the real refresh, which renews nothing yet
        std::vector<std::string> events;
        const char* error;  // of "transcription:error"
        // Counted at the backend: two means that the first request was rejected and repeated, one
        // that there was no retry, whether because of success or because the refresh brought
        // nothing.
        size_t requests;
    };
    const std::vector<std::string> transcribed = {"audio:ready", "usage:update", "transcription:done",
                                                  "paste:done", "overlay:idle"};
    const std::vector<std::string> failed = {"audio:ready", "transcription:error", "overlay:idle"};
    const Case cases[] = {
        {"accepted token", "test-jwt", nullptr, false, transcribed, "", 1},
        // The backend's own words, without "token" or 401: no refresh.
        {"stale token, backend's text", "velho", {{"error", "Invalid JWT"}}, true, failed, "Invalid JWT", 1},
        {"stale token renewed", "velho", nullptr, true, transcribed, "", 2},
        {"stale token, no renewal", "velho", nullptr, false, failed, kExpiredText, 1},
    };
    const std::vector<uint8_t> wav = encode_wav(std::vector<float>(16000, 0.25f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        // Sent for each case, null included, so that the body set for the second case does not
        // remain in force for the third.
        backend.configure({{"unauthorized_body", c.unauthorized_body}});
        // The backend's list grows over all the cases, so each case counts only the difference.
        const size_t requests_before = backend.requests().size();
        // A new object per case, because a renewal in the case before has changed the token in the
        // old one. It has to be handed to the shell again, or processing would go on using the
        // former.
        config_ = std::make_shared<AppConfig>();
        config_->supabase_url = backend.base_url() + "/";
        config_->anon_key = "test-anon-key";
        config_->user_jwt = c.jwt;
        shell::manage(config_);

        // No answers are listed since the real request replaces the scripted one; only the
        // defaults for focus and paste are used.
        Script script;
        ProcessingSteps steps = steps_for(script);
        steps.transcribe = transcribe_blocking;
        steps.record_usage = record_usage;
        if (c.refresh_renews) {
            steps.refresh = [this] {
                // "test-jwt" is the token accepted in the first case, so the repeated request
                // succeeds.
                std::lock_guard lock(config_->user_jwt_mutex);
                config_->user_jwt = "test-jwt";
                return true;
            };
        } else {
            steps.refresh = refresh_jwt;
        }
        // One second at a peak of 0.5 passes the speech test. The filler bytes are then exchanged
        // for a real encoded WAV, as this time they are sent to a server.
        RecordingResult one_second = recording(1000, 0.5f);
        one_second.wav = wav;
        process_recording_with(std::move(one_second), steps);

        EXPECT_EQ(events_.names(), c.events);
        if (!events_.named("transcription:done").empty()) {
            EXPECT_EQ(events_.named("transcription:done")[0].payload.dump(), done);
        }
        if (!events_.named("transcription:error").empty()) {
            EXPECT_EQ(events_.named("transcription:error")[0].payload, c.error);
        }
        EXPECT_EQ(backend.requests().size() - requests_before, c.requests);
    }
    EXPECT_NE(log_text().find("Token rejeitado (Servidor retornou 401"), std::string::npos) << log_text();
    EXPECT_EQ(words_this_week(), 4U);  // "Olá, mundo." twice
}

TEST_F(Processing, OverlayGoesIdleEvenWhenAStepThrows) {
    // The empty script is enough: the transcription step is replaced below and throws before any
    // answer could be taken.
    Script script;
    ProcessingSteps steps = steps_for(script);
    steps.transcribe = [](const Endpoint&, std::vector<uint8_t>) -> Result<TranscriptionResult> {
        throw std::runtime_error("falhou");
    };
    // The exception has to reach the caller, yet "overlay:idle" must already have been emitted by
    // then, or the overlay would stay on the screen. No error event is expected on this path.
    EXPECT_THROW(process_recording_with(recording(1000, 0.5f), steps), std::runtime_error);
    EXPECT_EQ(events_.names(), (std::vector<std::string>{"audio:ready", "overlay:idle"}));
}

// Two dictations processed at once: the second waits from its focus
// give-back until the first paste has put the clipboard back.
TEST_F(Processing, TwoPastesNeverInterleave) {
    // One script per dictation, because the answers are taken from the queue without a lock and
    // two threads must not share one.
    Script first{.answers = {transcription("primeiro")}};
    Script second{.answers = {transcription("segundo")}};
    auto steps_with_slow_paste = [&](Script& script) {
        ProcessingSteps steps = steps_for(script);
        steps.paste = [this](const PasteTurn&, std::string_view text,
                             const BeforeKeys& before_keys) -> Result<void> {
            call(fmt::format("paste begins [{}]", text));
            // Called inside the paste, as the contract of the step demands, so the field test is
            // recorded between "begins" and "ends".
            before_keys();
            std::this_thread::sleep_for(kPasteTakes);
            call(fmt::format("paste ends [{}]", text));
            return {};
        };
        return steps;
    };
    const ProcessingSteps first_steps = steps_with_slow_paste(first);
    const ProcessingSteps second_steps = steps_with_slow_paste(second);
    std::thread a([&] { process_recording_with(recording(1000, 0.5f), first_steps); });
    std::thread b([&] { process_recording_with(recording(1000, 0.5f), second_steps); });
    // Both threads must end before the calls are read and before the steps and scripts they refer
    // to go out of scope.
    a.join();
    b.join();

    // Requests, counting and saving the usage may overlap between the dictations, so they are
    // filtered out. What remains is five steps for each of the two, ten in all.
    std::vector<std::string> focus_and_paste;
    for (const std::string& step : calls()) {
        if (step.rfind("record_usage", 0) != 0 && step.rfind("transcribe", 0) != 0 && step != "save_usage")
            focus_and_paste.push_back(step);
    }
    ASSERT_EQ(focus_and_paste.size(), 10U);
    // Each dictation's clipboard read, give-back, paste and the field test
    // within it run back to back: a read during the other paste would keep
    // its text.
    for (size_t start : {0U, 5U}) {
        EXPECT_EQ(focus_and_paste[start], "save_clipboard");
        EXPECT_EQ(focus_and_paste[start + 1], "restore_focus");
        const std::string text = focus_and_paste[start + 2].substr(std::string("paste begins ").size());
        EXPECT_EQ(focus_and_paste[start + 3], "is_text_field");
        EXPECT_EQ(focus_and_paste[start + 4], "paste ends " + text);
    }
    EXPECT_EQ(events_.named("overlay:idle").size(), 2U);
}

}  // namespace
}  // namespace murmo
