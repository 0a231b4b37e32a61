// A user's first run, end to end with real parts only: the e-mail and
// password typed with real keys into the real main page, which signs in at
// the fake backend and hands the session to the native side; a dictation
// sent with that session into another application; and a restart that
// takes the session up again without the user doing anything. The session
// lies on disk only sealed, in the session file: a session deleted there is
// gone, and one that an earlier version left in the page's local storage is
// wiped.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/session_file.h"
#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "integration/overlay_page.h"
#include "integration/page_query.h"
#include "unit/scoped_env.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;
using murmo::testing::header_of;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ana@example.com";
constexpr const char* kPassword = "senha-forte-1";
constexpr const char* kAnonKey = "chave-anonima";
// Long enough that neither side renews the session while the test runs.
constexpr int kAccessTokenSeconds = 86400;
constexpr std::string_view kJwtStored = "JWT atualizado ✓";
constexpr std::string_view kWarmedUp = "Edge Function pre-aquecida ✓";
constexpr std::string_view kSessionRestored = "Sessão restaurada de ~/.murmo/session.json ✓";
constexpr const char* kTranscribePath = "/functions/v1/transcribe";
constexpr Millis kSettleTime{1500};
// The transcription function's answer to an access token it turns down.
constexpr const char* kRejectedToken = "Token de acesso inválido ou expirado — faça login novamente";

const std::vector<std::string> kEvents = {"transcription:done", "paste:done", "paste:error", "overlay:idle"};

const std::vector<std::string> kNowhere;

struct IssuedPair {
    std::string access_token;
    std::string refresh_token;
};

class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
        display_ = open_display();
        ASSERT_TRUE(display_);
        backend_.configure({{"anon_key", kAnonKey},
                            {"access_token_ttl", kAccessTokenSeconds},
                            {"users", {{{"email", kEmail}, {"password", kPassword}, {"confirmed", true}}}},
                            {"transcribe", murmo::testing::transcription_answer(kSpoken, kFinalText)}});
        home_.write_backend_config(backend_.base_url(), kAnonKey);
    }

    // The test build with the real main page and the runner in "overlay".
    void start(size_t starts) {
        const auto found = start_main_page(guard_, home_, display(), runner_, kEvents, starts);
        ASSERT_TRUE(found);
        main_ = *found;
    }

    std::optional<json> element(std::string_view selector) { return page_element(runner_, "main", selector); }

    // Clicks into the page's input `selector` and types `text` into it.
    void type_into(std::string_view selector, std::string_view text) {
        const auto input = element(selector);
        ASSERT_TRUE(input) << selector;
        const auto [x, y] = screen_centre(display(), main_, *input);
        click_at(display(), x, y);
        ASSERT_TRUE(type_into_clicked_field(runner_, display(), selector, text));
    }

    std::vector<nlohmann::json> password_grants() {
        std::vector<nlohmann::json> grants;
        for (nlohmann::json& request : backend_.requests_to("POST", "/auth/v1/token")) {
            if (request["query"] == "grant_type=password") grants.push_back(std::move(request));
        }
        return grants;
    }

    size_t warm_ups() { return backend_.requests_to("OPTIONS", kTranscribePath).size(); }

    // session.json as the program reads it at start.
    std::optional<StoredSession> stored_session() const {
        const murmo::testing::ScopedEnv home("HOME", home_.root);
        return load_session();
    }

    bool focusable_is(bool focusable) {
        return wait_until([&] { return wm_input_hint(display(), main_) == focusable; });
    }

    void quit_from_tray() {
        Process& process = *runner_.process;
        runner_.send("test_tray_menu", {{"id", "quit"}});
        const auto status = wait_exit(process);
        ASSERT_TRUE(status) << "still running after the tray's quit";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
        // The web processes commit the page's storage on their way out.
        ASSERT_TRUE(wait_until([&] { return !group_has_live_members(process.pid); })) << "web processes left behind";
    }

    // The files of `secrets` in every folder the program writes to: its data
    // folder, the web storage, the web cache and the autostart entry's folder.
    std::vector<std::string> on_disk(const std::vector<std::string>& secrets) const {
        std::vector<std::string> found;
        for (const fs::path& folder :
             {home_.murmo_dir(), home_.data_home(), home_.cache_home(), home_.config_home()}) {
            for (std::string& file : files_holding(folder, secrets)) found.push_back(std::move(file));
        }
        return found;
    }

    // A moment for the page's client to report what it holds (and hand a
    // session over) once the page shows: a round trip through the page, and
    // the time the web process takes to reach the native side.
    void settle() {
        ASSERT_TRUE(element("body"));
        std::this_thread::sleep_for(kSettleTime);
    }

    // The test page tests/pages/local-storage.html in "main" (the runner in
    // "overlay"): answers the entries it found, after storing `set`.
    json local_storage(const json& set, size_t starts) {
        runner_ = launch_command_runner(
            guard_, home_, {},
            {{"MURMO_TEST_MAIN_PAGE", "local-storage.html?set=" + percent_encoded(set.dump())}}, "overlay");
        EXPECT_TRUE(wait_for_log(home_.log_path(), kStarted, kStartTimeout, starts));
        json entries;
        EXPECT_TRUE(wait_until(
            [&] {
                bool stored = false;
                for (const auto& report : read_reports(*runner_.process)) {
                    if (report.value("step", "") == "entries") entries = report["entries"];
                    stored = stored || report.value("step", "") == "stored";
                }
                return stored;
            },
            kStartTimeout))
            << read_file(runner_.process->stdout_path);
        return entries;
    }

    Display* display() const { return display_.get(); }

    murmo::testing::FakeBackend backend_{source_dir()};
    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
    CommandRunner runner_;
    XWindow main_ = 0;
};

TEST_F(SignIn, TypedCredentialsSignInADictationUsesTheSessionAndARestartKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(start(1));

    // ---- The sign-in card, typed into with real keys.
    ASSERT_TRUE(wait_until([&] { return element("#auth-email").has_value(); }, kStartTimeout))
        << read_file(runner_.process->stderr_path);
    ASSERT_TRUE(focusable_is(true));
    ASSERT_TRUE(activate_window(display(), main_));
    ASSERT_NO_FATAL_FAILURE(type_into("#auth-email", kEmail));
    ASSERT_NO_FATAL_FAILURE(type_into("#auth-password", kPassword));
    send_key(display(), "Return", true);
    send_key(display(), "Return", false);

    // The grant, then the hand-over's warm-up.
    ASSERT_TRUE(wait_until([&] { return !password_grants().empty(); })) << backend_.requests().dump(2);
    ASSERT_TRUE(wait_until([&] { return warm_ups() == 1; })) << backend_.requests().dump(2);
    const nlohmann::json requests = backend_.requests();
    size_t grant_at = requests.size();
    size_t warm_up_at = requests.size();
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i]["query"] == "grant_type=password" && grant_at == requests.size()) grant_at = i;
        if (requests[i]["method"] == "OPTIONS" && requests[i]["path"] == kTranscribePath) warm_up_at = i;
    }
    EXPECT_LT(grant_at, warm_up_at) << requests.dump(2);
    const std::vector<nlohmann::json> grants = password_grants();
    ASSERT_EQ(grants.size(), 1U);
    EXPECT_EQ(grants[0]["email"], kEmail);
    ASSERT_TRUE(grants[0].contains("issued")) << grants[0].dump(2);
    const IssuedPair issued{grants[0]["issued"]["access_token"].get<std::string>(),
                            grants[0]["issued"]["refresh_token"].get<std::string>()};

    // The native side holds the issued pair, on disk too.
    ASSERT_TRUE(wait_for_log(home_.log_path(), kJwtStored));
    const std::optional<StoredSession> stored = stored_session();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_jwt, issued.access_token);
    EXPECT_EQ(stored->refresh_token, issued.refresh_token);
    EXPECT_TRUE(wait_for_log(home_.log_path(), kWarmedUp, kEventTimeout));

    // The card gives way to the onboarding, and the window to the user's
    // applications.
    EXPECT_TRUE(wait_until([&] { return !element(".auth-card"); }));
    EXPECT_TRUE(focusable_is(false));
    EXPECT_TRUE(wait_until([&] { return text_of(element(".onboard-title")) == "Bem-vindo ao Murmo 👋"; }));

    // ---- A dictation into another application, sent with the session.
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Hook de teclado Ctrl+Shift instalado ✓"));
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
    const auto target = start_test_window(guard_, home_, {"--title", "Editor de texto", "--widget", "entry"});
    ASSERT_TRUE(target);
    ASSERT_TRUE(activate_window(display(), target->window));
    const fs::path speech = speech_file(home_);
    press_chord(display());
    ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
    release_chord(display());
    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 1, kDictationTimeout))
        << read_file(home_.log_path());
    const std::vector<nlohmann::json> sent = backend_.requests_to("POST", kTranscribePath);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer " + issued.access_token);
    EXPECT_TRUE(wait_until([&] { return test_window_text(*target) == kFinalText; }))
        << "the entry holds '" << test_window_text(*target) << "'";

    // ---- Quit: the pair is nowhere on disk in the clear.
    const size_t warm_ups_before = warm_ups();
    ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    EXPECT_EQ(on_disk({issued.access_token, issued.refresh_token}), kNowhere);

    // ---- Start again: the native side takes its session up unasked; the
    // page holds none of its own, so nothing is handed over.
    ASSERT_NO_FATAL_FAILURE(start(2));
    EXPECT_TRUE(wait_until([&] { return element(".onboard-title").has_value(); }));
    EXPECT_FALSE(element(".auth-card")) << "the sign-in card came back";
    EXPECT_TRUE(focusable_is(false));
    ASSERT_NO_FATAL_FAILURE(settle());
    const auto records = read_log(home_.log_path());
    EXPECT_EQ(count_records(records, kSessionRestored), 1U);
    EXPECT_EQ(count_records(records, kJwtStored), 1U) << "handed over again";
    EXPECT_EQ(warm_ups(), warm_ups_before);
    EXPECT_EQ(password_grants().size(), 1U) << "signed in again";
    const std::optional<StoredSession> kept = stored_session();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->user_jwt, issued.access_token);
    EXPECT_EQ(kept->refresh_token, issued.refresh_token);
}

TEST_F(SignIn, ARefreshedSessionReachesThePageAndADeletedSessionSignsOut) {
    // A session kept from an earlier run, whose access token the backend
    // turns down at the first transcription.
    const std::string kept_jwt = jwt_expiring_tomorrow("ana");
    const std::string kept_refresh = "refresh-guardado-1";
    backend_.configure({{"jwt", kept_jwt},
                        {"refresh_tokens", {kept_refresh}},
                        {"transcribe_queue", {{{"status", 401}, {"json", {{"error", kRejectedToken}}}}}}});
    home_.write_session(nlohmann::json{{"user_jwt", kept_jwt}, {"refresh_token", kept_refresh}}.dump());
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_TRUE(wait_for_log(home_.log_path(), kSessionRestored));
    ASSERT_TRUE(wait_until([&] { return element(".onboard-title").has_value(); }, kStartTimeout));
    EXPECT_FALSE(element(".auth-card"));

    // ---- A dictation: refused, renewed by the native side, sent again. The
    // renewed pair reaches the page's client, which hands it back.
    ASSERT_TRUE(wait_for_log(home_.log_path(), "Microfone pré-aquecido ✓"));
    const fs::path speech = speech_file(home_);
    press_chord(display());
    ASSERT_EQ(run({"paplay", "--device=speaker", speech.string()}).exit_code, 0);
    release_chord(display());
    ASSERT_TRUE(wait_until([&] { return backend_.requests_to("POST", kTranscribePath).size() == 2; },
                           kDictationTimeout))
        << read_file(home_.log_path());
    const std::vector<nlohmann::json> sent = backend_.requests_to("POST", kTranscribePath);
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer " + kept_jwt);
    const std::string renewed_jwt =
        header_of(sent[1], "Authorization").value_or("").substr(std::string_view("Bearer ").size());
    ASSERT_NE(renewed_jwt, kept_jwt);
    ASSERT_TRUE(wait_for_log(home_.log_path(), kJwtStored)) << read_file(home_.log_path());
    const std::vector<nlohmann::json> checks = backend_.requests_to("GET", "/auth/v1/user");
    ASSERT_FALSE(checks.empty()) << "the page's client did not take the renewed pair";
    EXPECT_EQ(header_of(checks.back(), "Authorization"), "Bearer " + renewed_jwt);
    const std::optional<StoredSession> renewed = stored_session();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->user_jwt, renewed_jwt);
    EXPECT_NE(renewed->refresh_token, kept_refresh);
    EXPECT_TRUE(wait_for_event(*runner_.process, "overlay:idle", 1, kDictationTimeout));

    // ---- Quit: neither pair is on disk in the clear.
    ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    EXPECT_EQ(on_disk({kept_jwt, kept_refresh, renewed->user_jwt, renewed->refresh_token}), kNowhere);

    // ---- The session file deleted: the next start asks for a sign-in.
    fs::remove(home_.murmo_dir() / "session.json");
    ASSERT_NO_FATAL_FAILURE(start(2));
    EXPECT_TRUE(wait_until([&] { return element("#auth-email").has_value(); }, kStartTimeout))
        << "no sign-in card";
    EXPECT_TRUE(focusable_is(true));
    ASSERT_NO_FATAL_FAILURE(settle());
    const auto records = read_log(home_.log_path());
    EXPECT_EQ(count_records(records, kSessionRestored), 1U);
    EXPECT_EQ(count_records(records, kJwtStored), 1U) << "a session came back from elsewhere";
    EXPECT_FALSE(stored_session());
}

TEST_F(SignIn, ASessionAnEarlierVersionLeftInTheLocalStorageIsWiped) {
    // What the earlier page's client kept under its key for this project,
    // beside the onboarding's mark.
    const std::string old_jwt = jwt_expiring_tomorrow("ana");
    const std::string old_refresh = "refresh-antigo-1";
    backend_.configure({{"jwt", old_jwt}, {"refresh_tokens", {old_refresh}}});
    const auto expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                                (std::chrono::system_clock::now() + 24h).time_since_epoch())
                                .count();
    const nlohmann::json old_session{
        {"access_token", old_jwt},      {"token_type", "bearer"},
        {"expires_in", 86400},          {"expires_at", expires_at},
        {"refresh_token", old_refresh}, {"user", {{"id", "ana"}, {"email", kEmail}}}};
    const json earlier{{"murmo:onboarded-v2", "1"}, {"sb-127-auth-token", old_session.dump()}};
    ASSERT_NO_FATAL_FAILURE(local_storage(earlier, 1));
    // WebKit writes the entries out on its own time.
    EXPECT_TRUE(wait_until([&] { return !on_disk({old_refresh}).empty(); }, kStartTimeout))
        << "the entries never reached the disk";
    ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    ASSERT_FALSE(on_disk({old_jwt, old_refresh}).empty());

    // ---- The next start wipes it from the disk before the page runs; the
    // page neither takes it up nor hands it over.
    ASSERT_NO_FATAL_FAILURE(start(2));
    EXPECT_EQ(on_disk({old_jwt, old_refresh}), kNowhere);
    EXPECT_TRUE(wait_for_log(home_.log_path(), "Sessão antiga da página apagada do disco ✓"));
    EXPECT_TRUE(wait_until([&] { return element("#auth-email").has_value(); }, kStartTimeout))
        << "no sign-in card";
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(count_records(read_log(home_.log_path()), kJwtStored), 0U) << "the old session was handed over";
    ASSERT_NO_FATAL_FAILURE(quit_from_tray());
    EXPECT_EQ(on_disk({old_jwt, old_refresh}), kNowhere);

    // ---- Only the session went: the onboarding's mark is still there.
    EXPECT_EQ(local_storage(json::object(), 3), (json{{"murmo:onboarded-v2", "1"}}));
}

}  // namespace
}  // namespace murmo::test
