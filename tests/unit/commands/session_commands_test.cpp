// The session and status commands against a real AppConfig, a real session
// file in a throw-away home folder and the shell's registry of states.
#include "commands/session_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/status_commands.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "hotkey/usage.h"
#include "shell/shell.h"
#include "unit/config/config_test_support.h"

namespace murmo::commands {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Nothing listens there: the warm-up that set_user_jwt_and_warmup starts
// stays on this machine.
constexpr std::string_view kUrl = "http://127.0.0.1:9/";
constexpr std::string_view kAnonKey = "anon-key-123";

// The commands take their configuration from the shell's registry, which outlives a test. Tearing
// down registers an empty pointer, so the next test starts without a configuration unless it calls
// configure().
class SessionCommands : public ::testing::Test {
  protected:
    void TearDown() override { shell::manage(std::shared_ptr<AppConfig>()); }

    // Registers a configuration with the given tokens, as start-up would.
    AppConfig& configure(std::optional<StoredSession> session = std::nullopt) {
        MurmoConfigFile file{{std::string(kUrl), std::string(kAnonKey)}};
        std::shared_ptr<AppConfig> config = make_app_config(file, std::move(session));
        shell::manage(config);
        // The local pointer ends here, so the reference lives only as long as the registry keeps
        // the object. A second configure() replaces it, and callers must then use the newly
        // returned reference.
        return *config;
    }

    // Sends one command through the real command table and returns its reply. It turns the
    // callback style of the shell into a plain return value by running the task inside dispatch().
    static Result<json> invoke(std::string command, json args) {
        // Empty until the callback runs, which keeps "no reply" apart from a reply that is an
        // error.
        std::optional<Result<json>> answer;
        // The callback writes to a local by reference. That works because the task finishes inside
        // dispatch(), before this method returns; a deferred task would need shared ownership, as
        // in the ordering test below.
        shell::Invocation call{std::move(command), std::move(args), "main",
                               [&answer](Result<json> result) { answer.emplace(std::move(result)); }};
        // The commands run as tasks; here the task runs at once.
        EXPECT_TRUE(
            dispatch(command_table(), call,
                     [](const CommandEntry& /*entry*/, const std::function<void()>& task) { task(); }));
        // A command that never replied becomes an error, so callers see a failed check instead of
        // reading an empty optional.
        return answer ? std::move(*answer) : Result<json>(make_error("no answer"));
    }

    // Looks for the file first, so a session that was never written gives an empty result without
    // calling the loader.
    static std::optional<StoredSession> session_on_disk() {
        if (!fs::exists(session_json_path())) return std::nullopt;
        return load_session();
    }

    testing::TempHome home_;
};

TEST_F(SessionCommands, WithoutConfigurationNothingIsStored) {
    for (const char* command : {"set_user_jwt", "set_user_jwt_and_warmup"}) {
        // Both tokens are valid here, so the missing configuration is the only reason to refuse.
        const auto answer = invoke(command, json{{"jwt", "j1"}, {"refreshToken", "r1"}});
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "Configuração não carregada — crie ~/.murmo/config.toml");
    }
    EXPECT_FALSE(fs::exists(session_json_path()));
    EXPECT_EQ(home_.log().find("JWT atualizado"), std::string::npos);
}

// The file is written when a refresh token is held after the call, whether it came with the call
// or was there before. A new access token alone goes to memory only, unless it can be paired with
// the held refresh token: "old" and "held" plus "j2" give the pair "j2" and "held".
TEST_F(SessionCommands, TokenUpdatesReachMemoryAndFile) {
    struct Case {
        const char* what;
        // Given to configure(), which fills memory only; no file exists when the command starts.
        std::optional<StoredSession> held;  // before the call
        json args;
        std::optional<std::string> jwt;  // after the call
        std::optional<std::string> refresh_token;
        // Empty means that no file may exist afterwards.
        std::optional<StoredSession> file;
    };
    const Case cases[] = {
        {"both tokens", std::nullopt, json{{"jwt", "j1"}, {"refreshToken", "r1"}}, "j1", "r1",
         StoredSession{"j1", "r1"}},
        {"empty refresh token counts as present", std::nullopt, json{{"jwt", "j1"}, {"refreshToken", ""}},
         "j1", "", StoredSession{"j1", ""}},
        {"jwt only, no refresh token held: memory only", std::nullopt, json{{"jwt", "j1"}}, "j1",
         std::nullopt, std::nullopt},
        {"null refresh token is absent", std::nullopt, json{{"jwt", "j1"}, {"refreshToken", nullptr}}, "j1",
         std::nullopt, std::nullopt},
        {"jwt only, refresh token held: file rewritten", StoredSession{"old", "held"}, json{{"jwt", "j2"}},
         "j2", "held", StoredSession{"j2", "held"}},
        {"empty jwt is stored as given", std::nullopt, json{{"jwt", ""}, {"refreshToken", "r"}}, "", "r",
         StoredSession{"", "r"}},
    };
    // Both commands go through the same table, since they must store tokens alike and differ only
    // in the warm-up.
    for (const char* command : {"set_user_jwt", "set_user_jwt_and_warmup"}) {
        for (const Case& c : cases) {
            // A file left by the previous case would otherwise pass for one written by this case.
            fs::remove(session_json_path());
            AppConfig& config = configure(c.held);
            const auto answer = invoke(command, c.args);
            ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error();
            // Success carries no data and is answered with JSON null.
            EXPECT_EQ(answer.value(), json(nullptr)) << c.what;
            EXPECT_EQ(current_user_jwt(config), c.jwt) << command << ": " << c.what;
            EXPECT_EQ(current_refresh_token(config), c.refresh_token) << command << ": " << c.what;
            const auto file = session_on_disk();
            // Stops the test on a mismatch, because the lines below dereference the expected
            // session whenever a file was found.
            ASSERT_EQ(file.has_value(), c.file.has_value()) << command << ": " << c.what;
            if (file) {
                EXPECT_EQ(file->user_jwt, c.file->user_jwt) << c.what;
                EXPECT_EQ(file->refresh_token, c.file->refresh_token) << c.what;
            }
        }
    }
}

// Pairs handed over back to back, through the dispatcher as the shell calls
// it: each is stored after the one sent before it, so the session ends with
// the last pair, whose refresh token is the one not spent yet.
TEST_F(SessionCommands, HandOversAreStoredInTheOrderSent) {
    // Enough pairs to make a swapped order likely to show, if the commands could overtake each
    // other.
    constexpr int kPairs = 120;
    AppConfig& config = configure();
    // The lock guards both the order and the failure count, as replies may arrive on other threads
    // than the test's.
    struct Answers {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<int> order;
        int failed = 0;
    };
    // Shared with every callback, so a reply that comes after the wait has timed out still finds a
    // live object.
    auto answers = std::make_shared<Answers>();
    for (int n = 0; n < kPairs; ++n) {
        // Pairs 0, 3, 6 and so on take the warm-up command, so the order has to hold across the
        // two commands and not just within one.
        const char* command = n % 3 == 0 ? "set_user_jwt_and_warmup" : "set_user_jwt";
        shell::Invocation call{
            command, json{{"jwt", fmt::format("jwt-{}", n)}, {"refreshToken", fmt::format("refresh-{}", n)}},
            "main", [answers, n](Result<json> result) {
                std::lock_guard held(answers->lock);
                answers->order.push_back(n);
                if (!result) ++answers->failed;
                answers->changed.notify_all();
            }};
        // Goes through the shell's own entry point and not the invoke() helper above, whose inline
        // tasks would be in order by construction.
        ASSERT_TRUE(invoke_handler(call));
    }
    {
        std::unique_lock held(answers->lock);
        // The predicate is checked again at each notification and also before the first wait, so
        // replies that came early are not missed. The time limit turns a lost reply into a failure
        // instead of a hang.
        ASSERT_TRUE(answers->changed.wait_for(held, std::chrono::seconds(30),
                                              [&] { return answers->order.size() == kPairs; }))
            << answers->order.size() << " of " << kPairs << " answered";
        // Replies must come back as 0 to 119 in sequence; comparing whole lists also catches a
        // reply given twice.
        std::vector<int> sent(kPairs);
        std::iota(sent.begin(), sent.end(), 0);
        EXPECT_EQ(answers->order, sent);
        EXPECT_EQ(answers->failed, 0);
    }
    const std::string last_jwt = fmt::format("jwt-{}", kPairs - 1);
    const std::string last_refresh = fmt::format("refresh-{}", kPairs - 1);
    // Memory and file are both compared with pair 119, since an older pair in either place would
    // leave a refresh token that is already spent.
    EXPECT_EQ(current_user_jwt(config), last_jwt);
    EXPECT_EQ(current_refresh_token(config), last_refresh);
    const auto file = session_on_disk();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->user_jwt, last_jwt);
    EXPECT_EQ(file->refresh_token, last_refresh);
}

TEST_F(SessionCommands, LogsTheUpdateButNeverTheTokens) {
    configure();
    ASSERT_TRUE(
        invoke("set_user_jwt", json{{"jwt", "eyJ-secret-access"}, {"refreshToken", "secret-refresh"}}).ok());
    ASSERT_TRUE(invoke("set_user_jwt_and_warmup", json{{"jwt", "eyJ-secret-other"}}).ok());
    const std::string log = home_.log();
    // One line for each of the two calls, so both commands log the update.
    EXPECT_EQ(testing::count_occurrences(log, "INFO  murmo_lib::commands] JWT atualizado ✓"), 2U) << log;
    // Each token passed above contains this word, so a single search covers all three anywhere in
    // the log.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(SessionCommands, BadArgumentsChangeNothing) {
    AppConfig& config = configure(StoredSession{"held-jwt", "held-refresh"});
    // A missing jwt, a jwt of the wrong kind, a refresh token of the wrong kind and an array in
    // place of the object. The third has a usable jwt, so it shows that arguments are checked in
    // full before anything is stored.
    for (const json& args : {json::object(), json{{"jwt", 1}, {"refreshToken", "r"}},
                             json{{"jwt", "j"}, {"refreshToken", 1}}, json::array()}) {
        EXPECT_FALSE(invoke("set_user_jwt", args).ok()) << args;
    }
    EXPECT_EQ(current_user_jwt(config), "held-jwt");
    EXPECT_EQ(current_refresh_token(config), "held-refresh");
    // configure() writes no file for the session it is given, so a file here could only come from
    // a refused command.
    EXPECT_FALSE(fs::exists(session_json_path()));
    EXPECT_EQ(home_.log().find("JWT atualizado"), std::string::npos);
}

TEST_F(SessionCommands, ConfigStatusCases) {
    const auto status = [] {
        const auto answer = invoke("get_config_status", json::object());
        EXPECT_TRUE(answer.ok());
        return answer.ok() ? answer.value() : json();
    };
    // Without a configuration all four members are still present, with null for the two texts.
    EXPECT_EQ(
        status(),
        (json{{"has_config", false}, {"has_jwt", false}, {"supabase_url", nullptr}, {"anon_key", nullptr}}));

    AppConfig& config = configure();
    EXPECT_EQ(status(), (json{{"has_config", true},
                              {"has_jwt", false},
                              {"supabase_url", kUrl},
                              {"anon_key", kAnonKey}}));  // the URL exactly as configured, "/" kept

    // Changes the registered object itself, so the next status call sees the token.
    store_user_jwt(config, "");
    EXPECT_EQ(status()["has_jwt"], true);  // an empty token is still held
}

TEST_F(SessionCommands, RecordsKeepTheirMemberOrder) {
    // Compares the dumped text and not the JSON values, which makes the order of the members part
    // of the check.
    EXPECT_EQ(to_json(UsageReport{5, 2000}).dump(), R"({"words":5,"limit":2000})");
    // An absent key is written as null and not left out.
    EXPECT_EQ(to_json(ConfigStatus{true, false, "u", std::nullopt}).dump(),
              R"({"has_config":true,"has_jwt":false,"supabase_url":"u","anon_key":null})");
}

TEST_F(SessionCommands, UsageOfThisWeekOnly) {
    const auto usage = [] {
        const auto answer = invoke("get_usage", json::object());
        EXPECT_TRUE(answer.ok());
        return answer.ok() ? answer.value() : json();
    };
    // No usage file exists yet, which counts as zero words and not as an error.
    EXPECT_EQ(usage(), (json{{"words", 0}, {"limit", 2000}}));

    fs::create_directories(usage_path().parent_path());
    // The doubled braces are fmt's way to write a literal brace; the single pair takes the week
    // number.
    testing::write_text(usage_path(), fmt::format(R"({{"week":{},"words":2500}})", current_week()));
    EXPECT_EQ(usage(), (json{{"words", 2500}, {"limit", 2000}}));  // nothing is refused above the limit

    // The count is valid only for the week stored beside it. With another week number the 1500
    // words are ignored and the report starts from 0.
    testing::write_text(usage_path(), fmt::format(R"({{"week":{},"words":1500}})", current_week() - 7));
    EXPECT_EQ(usage(), (json{{"words", 0}, {"limit", 2000}}));
}

}  // namespace
}  // namespace murmo::commands
