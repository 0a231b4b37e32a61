// The token refresh against the fake backend on 127.0.0.1: what goes on the
// wire, and what each kind of answer does to the tokens, the session file,
// the main page's events and the log.
#include "refresh/refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/session_commands.h"
#include "config/app_config.h"
#include "fake_backend/fake_backend.h"
#include "shell/shell.h"
#include "transcribe/http.h"
#include "unit/config/config_test_support.h"
#include "unit/event_log.h"
#include "unit/thread_failure.h"

namespace murmo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::EventLog;
using testing::FakeBackend;
using testing::TempHome;

// These three values are searched for literally in the log, so they must be texts that no ordinary
// log line contains.
constexpr const char* kAnonKey = "chave-anonima-secreta";
constexpr const char* kJwt = "jwt-antigo-secreto";
constexpr const char* kRefreshToken = "refresh-secreto-1";
constexpr std::string_view kRenewedLine = "jwt-refresh: JWT renovado ✓";
constexpr std::string_view kRevokedLine =
    "jwt-refresh: refresh token revogado — sessão local descartada; abra o Murmo e faça login novamente";

// Each test gets a new home folder, backend, event log and configuration. The configuration is
// registered with the shell, which is how refresh_jwt(), called without arguments, comes to work
// on it.
class RefreshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The backend starts out accepting exactly the refresh token that the session below holds,
        // so a plain refresh succeeds.
        backend_.configure({{"anon_key", kAnonKey}, {"refresh_tokens", {kRefreshToken}}});
        use_project(backend_.base_url());
    }
    // Registering null takes the configuration away again, so the next test does not start with
    // this one's tokens.
    void TearDown() override { shell::manage_state(typeid(AppConfig), nullptr); }

    // A configuration for `project_url` holding the session (j, r).
    void use_project(const std::string& project_url,
                     std::optional<StoredSession> session = StoredSession{kJwt, kRefreshToken}) {
        // Each call builds a new object and replaces config_, so a test can start over with the
        // original tokens after an earlier pass changed or cleared them.
        config_ = make_app_config(MurmoConfigFile{SupabaseSection{project_url, kAnonKey}}, std::nullopt);
        // The tokens go in before the configuration is registered, so the shell is not handed one
        // that still lacks its session. With nullopt the configuration has a project but no
        // tokens.
        if (session) set_session_tokens(*config_, session->user_jwt, session->refresh_token);
        shell::manage(config_);
    }

    std::vector<json> token_requests() { return backend_.requests_to("POST", "/auth/v1/token"); }

    // Looks for a part of the log text, so whatever stands before or after the message on its line
    // does not matter.
    bool log_has(std::string_view line) const { return home_.log().find(line) != std::string::npos; }

    // Neither the tokens nor the key appear anywhere in the log.
    void expect_no_secret_in_log(const std::vector<std::string>& more = {}) const {
        // The log is read once, so every secret is checked against the same text. `more` is for
        // tokens that a test received while running and that no constant can name.
        const std::string log = home_.log();
        std::vector<std::string> secrets = {kAnonKey, kJwt, kRefreshToken};
        secrets.insert(secrets.end(), more.begin(), more.end());
        for (const std::string& secret : secrets) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
        }
    }

    std::filesystem::path session_file() const { return home_.data_dir() / "session.json"; }

    // Members are destroyed in reverse order, so the temporary home outlives the backend, the
    // event log and this fixture's hold on the configuration.
    TempHome home_;
    FakeBackend backend_;
    EventLog events_;
    std::shared_ptr<AppConfig> config_;
};

TEST_F(RefreshTest, RenewalSendsTheRefreshTokenAndStoresTheNewPairEverywhere) {
    // The base URL ends in two slashes here. The request must still arrive at the exact path that
    // token_requests() asks for, so they may not end up in the joined URL.
    use_project(backend_.base_url() + "//");
    ASSERT_TRUE(refresh_jwt());

    const std::vector<json> requests = token_requests();
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(requests.size(), 1U);
    const json& sent = requests[0];
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["query"], "grant_type=refresh_token");
    // Compared as text and not as parsed JSON, so added blanks or members would fail too.
    EXPECT_EQ(sent["body"], std::string(R"({"refresh_token":")") + kRefreshToken + "\"}");
    // The recorded headers are name and value pairs. Looking them up in this map is
    // case-sensitive, so the spelling of each name is checked as well.
    std::map<std::string, std::string> headers;
    for (const json& header : sent["headers"]) headers[header[0]] = header[1];
    EXPECT_EQ(headers["apikey"], kAnonKey);
    EXPECT_EQ(headers["Content-Type"], "application/json");
    // The old access token must not travel with the request; the key and the refresh token are
    // enough.
    EXPECT_EQ(headers.count("Authorization"), 0U);

    const std::optional<std::string> jwt = current_user_jwt(*config_);
    const std::optional<std::string> refresh = current_refresh_token(*config_);
    ASSERT_TRUE(jwt && refresh);
    // The backend hands out a new refresh token on each renewal. Keeping the old one would make
    // the next refresh fail as already used.
    EXPECT_NE(*refresh, kRefreshToken);
    // Reads the session back from storage, so the pair is checked both in memory and in what a
    // later start would load.
    std::optional<StoredSession> stored = load_session();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_jwt, *jwt);
    EXPECT_EQ(stored->refresh_token, *refresh);

    const auto emitted = events_.all();
    ASSERT_EQ(emitted.size(), 1U);
    EXPECT_EQ(emitted[0].label, "main");
    EXPECT_EQ(emitted[0].name, "auth:tokens-refreshed");
    // Comparing the dumps of ordered objects makes the member order part of the check:
    // access_token comes first.
    EXPECT_EQ(emitted[0].payload.dump(),
              (ordered_json{{"access_token", *jwt}, {"refresh_token", *refresh}}).dump());
    EXPECT_TRUE(log_has(kRenewedLine));
    // The new pair is passed along because the renewal is also the moment when it could be logged.
    expect_no_secret_in_log({*jwt, *refresh});
}

TEST_F(RefreshTest, RevokedTokenEndsTheLocalSession) {
    // The second pass shows that ending the session also works when there is no file to delete:
    // same result, same event.
    for (const bool file_present : {true, false}) {
        SCOPED_TRACE(file_present ? "with a session file" : "without one");
        // With no refresh token accepted, the one in the session is answered as revoked.
        backend_.configure({{"refresh_tokens", json::array()}});
        use_project(backend_.base_url());
        // Must come after use_project(), which sets the session again.
        if (!file_present) std::filesystem::remove(session_file());
        // Cleared so that the count of one below covers this pass alone.
        events_.clear();

        EXPECT_FALSE(refresh_jwt());
        EXPECT_FALSE(current_user_jwt(*config_));
        EXPECT_FALSE(current_refresh_token(*config_));
        EXPECT_FALSE(std::filesystem::exists(session_file()));
        const auto emitted = events_.all();
        ASSERT_EQ(emitted.size(), 1U);
        EXPECT_EQ(emitted[0].label, "main");
        EXPECT_EQ(emitted[0].name, "auth:session-cleared");
        // The event carries no data; its name is the whole message.
        EXPECT_TRUE(emitted[0].payload.is_null());
        EXPECT_TRUE(log_has(kRevokedLine));
    }
    expect_no_secret_in_log();
}

// Every answer that is neither a pair nor a revocation, and every exchange
// that failed, leaves tokens, file and pages as they were.
TEST_F(RefreshTest, OtherAnswersAndFailuresOnlyWarn) {
    struct Case {
        std::string name;
        json answer;  // the token route's answer; null: nothing listens
        std::string line;
    };
    // The expected line is a fixed prefix, the error code, a blank and the detail. A missing code
    // leaves two blanks in a row, and a missing detail becomes "(sem detalhes)". The code must
    // match exactly, so the capital form of a revocation code only warns. A detail that quotes the
    // refresh token has it replaced by "[oculto]". The run of "[" is one byte below the body
    // limit, so it has to fail in the JSON parser and not by its size.
    const std::vector<Case> cases = {
        {"empty object",
         {{"status", 400}, {"json", json::object()}},
         "jwt-refresh: resposta inesperada do Supabase:  (sem detalhes)"},
        {"array",
         {{"status", 200}, {"json", json::array({"a", "b"})}},
         "jwt-refresh: resposta inesperada do Supabase:  (sem detalhes)"},
        {"other code",
         {{"status", 429}, {"json", {{"error_code", "over_request_rate_limit"}, {"msg", "Too many"}}}},
         "jwt-refresh: resposta inesperada do Supabase: over_request_rate_limit Too many"},
        {"capital code",
         {{"status", 400}, {"json", {{"error_code", "REFRESH_TOKEN_NOT_FOUND"}}}},
         "jwt-refresh: resposta inesperada do Supabase: REFRESH_TOKEN_NOT_FOUND (sem detalhes)"},
        {"error text",
         {{"status", 400}, {"json", {{"msg", 3}, {"error", "invalid_grant"}}}},
         "jwt-refresh: resposta inesperada do Supabase:  invalid_grant"},
        {"success without refresh token",
         {{"status", 200}, {"json", {{"access_token", "novo"}}}},
         "jwt-refresh: resposta inesperada do Supabase:  (sem detalhes)"},
        {"null tokens",
         {{"status", 200}, {"json", {{"access_token", nullptr}, {"refresh_token", nullptr}}}},
         "jwt-refresh: resposta inesperada do Supabase:  (sem detalhes)"},
        {"detail quoting the token",
         {{"status", 400},
          {"json", {{"error_code", "bad"}, {"msg", std::string("token ") + kRefreshToken + " ruim"}}}},
         "jwt-refresh: resposta inesperada do Supabase: bad token [oculto] ruim"},
        {"HTML page",
         {{"status", 502},
          {"raw_body", "<html><body>Bad gateway</body></html>"},
          {"content_type", "text/html"}},
         "jwt-refresh: falhou — error decoding response body"},
        {"empty body", {{"status", 200}}, "jwt-refresh: falhou — error decoding response body"},
        {"nesting no answer has",
         {{"status", 200}, {"raw_body", std::string(kHttpMaxBodyBytes - 1, '[')}},
         "jwt-refresh: falhou — error decoding response body"},
        {"cut body",
         {{"status", 200}, {"json", {{"access_token", "a"}, {"refresh_token", "r"}}}, {"drop", "mid_body"}},
         "jwt-refresh: falhou — request or response body error"},
        {"no answer",
         {{"drop", "before_head"}},
         "jwt-refresh: falhou — error sending request for url (" + backend_.base_url() +
             "/auth/v1/token?grant_type=refresh_token)"},
        {"nothing listening", nullptr,
         "jwt-refresh: falhou — error sending request for url "
         "(http://127.0.0.1:9/auth/v1/token?grant_type=refresh_token)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Null selects a local port where the connection is refused, which gives a failure without
        // any backend answer.
        if (c.answer.is_null()) {
            use_project("http://127.0.0.1:9");
        } else {
            // The override replaces the backend's own handling of the token route, so the token in
            // the request plays no part in the answer.
            backend_.configure({{"overrides", {{"POST /auth/v1/token", c.answer}}}});
            use_project(backend_.base_url());
        }
        // Taken after use_project(), so it is the file as the refresh finds it.
        const std::string file_before = testing::read_text(session_file());
        events_.clear();

        EXPECT_FALSE(refresh_jwt());
        // The old pair must stay usable: a server error or a lost connection says nothing about
        // whether the refresh token is still valid.
        EXPECT_EQ(current_user_jwt(*config_), kJwt);
        EXPECT_EQ(current_refresh_token(*config_), kRefreshToken);
        EXPECT_EQ(testing::read_text(session_file()), file_before);
        EXPECT_TRUE(events_.all().empty());
        EXPECT_TRUE(log_has(c.line)) << home_.log();
    }
    expect_no_secret_in_log();
}

TEST_F(RefreshTest, RepeatedMembersOfTheAnswerKeepTheirLastValue) {
    // The body is given as raw text because a json object cannot hold access_token twice. The
    // later "a2" must win over "a1", while refresh_token, named once, keeps "r1".
    backend_.configure({{"overrides",
                         {{"POST /auth/v1/token",
                           {{"status", 200},
                            {"raw_body", R"({"access_token":"a1","refresh_token":"r1","access_token":"a2"})"},
                            {"content_type", "application/json"}}}}}});
    EXPECT_TRUE(refresh_jwt());
    EXPECT_EQ(current_user_jwt(*config_), "a2");
    EXPECT_EQ(current_refresh_token(*config_), "r1");
}

TEST_F(RefreshTest, NothingIsSentWithoutConfigurationOrRefreshToken) {
    // First case: no configuration is registered at all, and the call must return false instead of
    // relying on one.
    shell::manage_state(typeid(AppConfig), nullptr);
    EXPECT_FALSE(refresh_jwt());

    // Second case: a configuration without tokens. The backend is reachable here, so the empty
    // request list shows that the refresh stopped before sending.
    use_project(backend_.base_url(), std::nullopt);
    EXPECT_FALSE(refresh_jwt());
    EXPECT_TRUE(log_has("jwt-refresh: sem refresh token ainda, ignorando"));
    EXPECT_TRUE(token_requests().empty());
    EXPECT_TRUE(events_.all().empty());
}

// The refresh thread and processing threads may all ask at once: the single-use
// token is spent once, and every caller takes that exchange's result.
TEST_F(RefreshTest, OverlappingCallersShareOneExchange) {
    constexpr int kCallers = 8;
    // The delayed answer keeps the first exchange open long enough for the other callers to arrive
    // while it runs.
    backend_.configure({{"token_delays", {1500}}});
    std::atomic<int> ready{0};
    // Ints and not bools: vector<bool> packs its elements into shared words, so threads writing
    // neighbours would race. The start value -1 would show a slot that no caller filled.
    std::vector<int> results(kCallers, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            // Each thread counts itself in and then spins until all eight are there, so the calls
            // start nearly together.
            ready.fetch_add(1);
            while (ready.load() < kCallers) std::this_thread::yield();
            results[static_cast<std::size_t>(i)] = refresh_jwt() ? 1 : 0;
        });
    }
    // All threads are joined before the results are read, which makes their plain writes visible
    // here.
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(results, std::vector<int>(kCallers, 1));
    // A second exchange would present the token already spent by the first and be answered as
    // revoked. The checks on the renewal event and the missing sign-out event cover the same rule
    // from the page's side.
    EXPECT_EQ(token_requests().size(), 1U);
    EXPECT_EQ(events_.named("auth:tokens-refreshed").size(), 1U);
    EXPECT_TRUE(events_.named("auth:session-cleared").empty());
}

// The page spends the same refresh token first and hands its new pair over
// while the native exchange is still out: the exchange's "already used" must
// not sign out the session the page just renewed.
TEST_F(RefreshTest, PageHandOverDuringTheExchangeSurvivesAlreadyUsed) {
    // The native request has to arrive first and be answered last. The delay holds its answer back
    // while the page's request goes through.
    backend_.configure({{"token_delays", {1500}}});
    std::atomic<int> result{-1};
    std::thread refresher([&] { result = refresh_jwt() ? 1 : 0; });
    // Waits up to about five seconds for the backend to have recorded the native request. Without
    // this, the page could finish before the exchange had begun, and nothing would overlap.
    for (int poll = 0; poll < 500 && token_requests().empty(); ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(token_requests().size(), 1U);

    // The page's own client, then its hand-over through the session command.
    CURL* curl = curl_easy_init();
    std::string answer;
    const std::string url = backend_.url("/auth/v1/token?grant_type=refresh_token");
    const std::string body = std::string(R"({"refresh_token":")") + kRefreshToken + "\"}";
    curl_slist* headers = curl_slist_append(nullptr, (std::string("apikey: ") + kAnonKey).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // This option makes curl copy the body and also turns the request into a POST.
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // The callback must return the number of bytes it took; any other number makes curl abort the
    // transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    // curl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    const json pair = json::parse(answer);
    // This happens while the refresher thread is still waiting for its answer, so the tokens
    // change underneath its exchange.
    ASSERT_TRUE(commands::store_page_tokens(config_.get(), pair["access_token"], pair["refresh_token"]).ok());
    const std::string file_after_hand_over = testing::read_text(session_file());

    refresher.join();
    // The call succeeds although its own exchange was refused, because the session by then holds a
    // newer pair than the one it sent.
    EXPECT_EQ(result.load(), 1) << "the retry is to use the page's pair";
    // The last recorded request still carries the old token, so the page's new refresh token was
    // not spent on another exchange.
    EXPECT_EQ(json::parse(token_requests().back()["body"].get<std::string>()),
              json({{"refresh_token", kRefreshToken}}));
    EXPECT_EQ(current_user_jwt(*config_), pair["access_token"].get<std::string>());
    EXPECT_EQ(current_refresh_token(*config_), pair["refresh_token"].get<std::string>());
    // The refused exchange must neither rewrite the file nor send an event: the page already has
    // this pair.
    EXPECT_EQ(testing::read_text(session_file()), file_after_hand_over);
    EXPECT_TRUE(events_.all().empty());
    EXPECT_FALSE(log_has(kRevokedLine));
}

TEST(JwtRefreshDeathTest, AThreadThatCannotBeCreatedStopsTheProgramNamingIt) {
    // In this style the child process runs the test program afresh up to the death statement,
    // instead of continuing from a bare fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child only, so thread creation keeps working for the other tests. The
    // text is a pattern matched against what the child wrote to stderr.
    EXPECT_DEATH(
        {
            testing::make_thread_creation_fail();
            spawn_jwt_refresh();
        },
        "jwt-refresh thread: ");
}

}  // namespace
}  // namespace murmo
