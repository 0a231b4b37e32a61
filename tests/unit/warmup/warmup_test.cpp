// The warm-up against the fake backend on 127.0.0.1, through the real shared
// client: what it sends, what it logs, and that it never waits for anything.
#include "warmup/warmup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/session_commands.h"
#include "config/app_config.h"
#include "fake_backend/fake_backend.h"
#include "shell/shell.h"
#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::TempHome;

constexpr const char* kAnonKey = "chave-anonima";
constexpr const char* kJwt = "jwt-do-usuario";
// Stops just before the status, so counting it counts warm-ups answered with any status.
// kFailedLine likewise stops before the reason.
constexpr std::string_view kWarmLine = "Edge Function pre-aquecida ✓ (";
constexpr std::string_view kFailedLine = "Warmup falhou (não crítico): ";
// 1000 polls 10 ms apart give a wait of about 10 s before a test gives up. Two such waits in a row
// still stay below the 30000 ms that the stalled answer is held back.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr int kPolls = 1000;

// The tests reach the warm-up only through the configuration registered with the shell, and watch
// it through the log and the backend's record of requests. Hence the order in each test:
// use_project, spawn_warm_up, wait_for_log, then exact counts. The counts rely on a log and a
// record that belong to this test alone.
class WarmUpTest : public ::testing::Test {
  protected:
    void SetUp() override { backend_.configure({{"anon_key", kAnonKey}}); }
    // The registered configuration outlives the fixture unless it is cleared. Left in place, it
    // would hand the next test a project URL whose backend is gone.
    void TearDown() override { shell::manage_state(typeid(AppConfig), nullptr); }

    // Replaces whatever configuration was registered before, so one test can call it several
    // times; the next spawn_warm_up works with the latest. Without signed_in the configuration is
    // there but holds no session.
    void use_project(const std::string& project_url, bool signed_in = true) {
        config_ = make_app_config(
            MurmoConfigFile{SupabaseSection{project_url, kAnonKey}},
            signed_in ? std::optional<StoredSession>(StoredSession{kJwt, "r"}) : std::nullopt);
        shell::manage(config_);
    }

    std::size_t count_in_log(std::string_view text) const {
        return testing::count_occurrences(home_.log(), text);
    }

    // Reads the log afresh on each poll and returns as soon as the text is there often enough.
    // More occurrences than asked for also pass, so tests that need an exact number call
    // count_in_log afterwards.
    bool wait_for_log(std::string_view text, std::size_t times = 1) const {
        for (int poll = 0; poll < kPolls; ++poll) {
            if (count_in_log(text) >= times) return true;
            std::this_thread::sleep_for(kPoll);
        }
        return false;
    }

    std::vector<json> options_requests() {
        return backend_.requests_to("OPTIONS", "/functions/v1/transcribe");
    }

    // Destroyed in reverse order: the reference to the configuration, then the backend, and the
    // home with the log last.
    TempHome home_;
    FakeBackend backend_;
    std::shared_ptr<AppConfig> config_;
};

TEST_F(WarmUpTest, SendsOptionsWithTheKeyAloneAndLogsTheStatus) {
    // The extra slashes must be trimmed before the function's path is appended, or the request
    // would go to ////functions/v1/transcribe and options_requests would not find it.
    use_project(backend_.base_url() + "///");
    spawn_warm_up();
    ASSERT_TRUE(wait_for_log("Edge Function pre-aquecida ✓ (204 No Content)")) << home_.log();

    // The logged line carries the answer's status, so once it is there the backend has already
    // recorded the request.
    const std::vector<json> sent = options_requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["path"], "/functions/v1/transcribe");
    EXPECT_EQ(sent[0]["query"], "");
    EXPECT_EQ(sent[0]["body_size"], 0);
    std::map<std::string, std::string> headers;
    for (const json& header : sent[0]["headers"]) headers[header[0]] = header[1];
    // operator[] gives an empty string for a missing header, so a missing apikey fails the
    // comparison.
    EXPECT_EQ(headers["apikey"], kAnonKey);
    EXPECT_EQ(headers.count("Authorization"), 0U) << "the access token is not sent";
    EXPECT_EQ(home_.log().find(kJwt), std::string::npos);
    EXPECT_EQ(home_.log().find(kAnonKey), std::string::npos);
}

TEST_F(WarmUpTest, AnyAnswerIsAWarmFunctionAndNoAnswerAWarning) {
    struct Case {
        std::string name;
        json options;  // the function's answer; null: the project URL given instead
        std::string project_url;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"404",
         {{"status", 404}, {"json", {{"error", "not found"}}}},
         {},
         "Edge Function pre-aquecida ✓ (404 Not Found)"},
        {"401", {{"status", 401}}, {}, "Edge Function pre-aquecida ✓ (401 Unauthorized)"},
        {"unknown code", {{"status", 599}}, {}, "Edge Function pre-aquecida ✓ (599 <unknown status code>)"},
        {"network down", nullptr, "http://127.0.0.1:9",
         "Warmup falhou (não crítico): error sending request for url "
         "(http://127.0.0.1:9/functions/v1/transcribe)"},
        {"unreadable project URL", nullptr, "http://[nao-e-url",
         "Warmup falhou (não crítico): builder error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.options.is_null()) {
            use_project(c.project_url);
        } else {
            backend_.configure({{"options", c.options}});
            use_project(backend_.base_url());
        }
        spawn_warm_up();
        // Each expected line has its own status or reason, so a line left by an earlier case
        // cannot satisfy this wait.
        EXPECT_TRUE(wait_for_log(c.line)) << home_.log();
    }
    EXPECT_EQ(count_in_log(kWarmLine), 3U);
    EXPECT_EQ(count_in_log(kFailedLine), 2U);
}

// Without a configuration or a session nothing is sent or logged. The signed-in
// warm-up after them is handed to the same worker later, so once its answer
// is logged, any request of theirs would have been made already.
TEST_F(WarmUpTest, NothingWithoutConfigurationOrSession) {
    shell::manage_state(typeid(AppConfig), nullptr);
    spawn_warm_up();
    use_project(backend_.base_url(), /*signed_in=*/false);
    spawn_warm_up();

    use_project(backend_.base_url());
    spawn_warm_up();
    ASSERT_TRUE(wait_for_log(kWarmLine));
    EXPECT_EQ(options_requests().size(), 1U);
    EXPECT_EQ(count_in_log(kWarmLine), 1U);
    EXPECT_EQ(count_in_log(kFailedLine), 0U);
}

TEST_F(WarmUpTest, AStalledWarmUpHoldsUpNoLaterOne) {
    // The queue holds a single answer. The first request takes it and is held for 30 s; the second
    // no longer finds it and is answered at once.
    backend_.configure({{"options_queue", {{{"status", 204}, {"delay_ms", 30000}}}}});
    use_project(backend_.base_url());
    spawn_warm_up();
    // The first request must have reached the backend before the second warm-up starts; otherwise
    // the second could take the delayed answer.
    for (int poll = 0; poll < kPolls && options_requests().empty(); ++poll)
        std::this_thread::sleep_for(kPoll);
    ASSERT_EQ(options_requests().size(), 1U);

    spawn_warm_up();
    ASSERT_TRUE(wait_for_log(kWarmLine)) << home_.log();
    EXPECT_EQ(options_requests().size(), 2U);
    EXPECT_EQ(count_in_log(kWarmLine), 1U) << "the first is still held back";
}

TEST_F(WarmUpTest, SessionHandOverWarmsUpOnceAfterStoring) {
    // Starting signed out makes the request itself a proof of order: without a stored session the
    // warm-up sends nothing.
    use_project(backend_.base_url(), /*signed_in=*/false);
    std::optional<Result<nlohmann::ordered_json>> answer;
    shell::Invocation call{
        "set_user_jwt_and_warmup",
        {{"jwt", kJwt}, {"refreshToken", "r2"}},
        "main",
        [&answer](Result<nlohmann::ordered_json> result) { answer.emplace(std::move(result)); }};
    // The command runs as a task; here the task runs at once.
    ASSERT_TRUE(commands::dispatch(
        commands::command_table(), call,
        [](const commands::CommandEntry& /*entry*/, const std::function<void()>& task) { task(); }));
    ASSERT_TRUE(answer && answer->ok());
    ASSERT_TRUE(wait_for_log(kWarmLine));
    EXPECT_EQ(options_requests().size(), 1U);
    // If the first line were missing, find would give npos, the largest value, and the comparison
    // would fail too.
    EXPECT_LT(home_.log().find("JWT atualizado ✓"), home_.log().find(kWarmLine));
}

}  // namespace
}  // namespace murmo
