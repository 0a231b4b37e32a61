/*
 * Checks how the application's configuration holds the session tokens and keeps them in step with
 * the session file. A configuration starts with an optional restored session; later updates change
 * memory and, once a refresh token is held, the file too. The conditional updates name the refresh
 * token they started from and are applied only if it is still the held one. Tests that store
 * tokens create a TempHome first, so that the file lands in a throw-away folder.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using testing::TempHome;

// Builds a configuration without registering it with the shell, so each test works on an object of
// its own.
std::unique_ptr<AppConfig> config_for(std::string url, std::optional<StoredSession> session = std::nullopt) {
    return make_app_config(MurmoConfigFile{SupabaseSection{std::move(url), "anon"}}, std::move(session));
}

std::filesystem::path session_file(const TempHome& home) {
    return home.data_dir() / "session.json";
}

TEST(TranscribeEndpoint, StripsEveryTrailingSlash) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://p.example", "https://p.example/functions/v1/transcribe"},
        {"https://p.example/", "https://p.example/functions/v1/transcribe"},
        {"https://p.example///", "https://p.example/functions/v1/transcribe"},
        {"https://p.example/base//", "https://p.example/base/functions/v1/transcribe"},
        {"/", "/functions/v1/transcribe"},
        {"///", "/functions/v1/transcribe"},
        {"", "/functions/v1/transcribe"},
        {"no-scheme", "no-scheme/functions/v1/transcribe"},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        // A token is needed here, since without one there is no endpoint at all to compare.
        auto config = config_for(url, StoredSession{"jwt", "r"});
        std::optional<Endpoint> endpoint = transcribe_endpoint(*config);
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->url, expected);
        EXPECT_EQ(endpoint->anon_key, "anon");
        EXPECT_EQ(endpoint->jwt, "jwt");
        // Stripping works on a copy; the configured text itself is not changed.
        EXPECT_EQ(config->supabase_url, url) << "the configured URL keeps its slashes";
    }
}

TEST(TranscribeEndpoint, OnlyTheAbsenceOfATokenCounts) {
    auto config = config_for("https://p.example");
    EXPECT_FALSE(transcribe_endpoint(*config).has_value());

    TempHome home;
    // An empty token is still a token, so the endpoint now exists and carries it as it is.
    store_user_jwt(*config, "");
    std::optional<Endpoint> endpoint = transcribe_endpoint(*config);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->jwt, "");
}

TEST(MakeAppConfig, TakesTheRestoredSession) {
    // The session comes from the argument and not from a file, so no home folder is needed.
    auto with = config_for("u", StoredSession{"j", "r"});
    EXPECT_EQ(current_user_jwt(*with), "j");
    EXPECT_EQ(current_refresh_token(*with), "r");
    auto without = config_for("u");
    EXPECT_FALSE(current_user_jwt(*without).has_value());
    EXPECT_FALSE(current_refresh_token(*without).has_value());
}

TEST(StoreUserJwt, WithoutRefreshTokenChangesMemoryOnly) {
    TempHome home;
    auto config = config_for("u");
    store_user_jwt(*config, "j1");
    EXPECT_EQ(current_user_jwt(*config), "j1");
    EXPECT_FALSE(std::filesystem::exists(home.data_dir())) << "nothing written, not even the folder";

    // An older file stays exactly as it was.
    std::filesystem::create_directories(home.data_dir());
    // Differs from the tokens in memory, so any rewrite of the file would show in the comparison
    // below.
    const std::string old = R"({"user_jwt":"old","refresh_token":"older"})";
    testing::write_text(session_file(home), old);
    store_user_jwt(*config, "j2");
    EXPECT_EQ(testing::read_text(session_file(home)), old);
}

TEST(StoreUserJwt, WithRefreshTokenWritesThePair) {
    TempHome home;
    auto config = config_for("u", StoredSession{"j0", "r0"});
    // Only the access token is new. The refresh token restored at the start completes the pair, so
    // the file receives "j1" with "r0".
    store_user_jwt(*config, "j1");
    std::optional<StoredSession> stored = load_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->user_jwt, "j1");
    EXPECT_EQ(stored->refresh_token, "r0");
    EXPECT_EQ(current_refresh_token(*config), "r0");
}

TEST(SetSessionTokens, WritesTheFileOnEveryCall) {
    TempHome home;
    auto config = config_for("u");
    // An empty refresh token counts as present, so this call writes the file, and creates the
    // folder for it.
    set_session_tokens(*config, "j", "");
    ASSERT_TRUE(std::filesystem::exists(session_file(home)));
    EXPECT_EQ(testing::file_mode(home.data_dir()), 0700U);
    EXPECT_EQ(testing::file_mode(session_file(home)), 0600U);

    std::filesystem::remove(session_file(home));
    // The same tokens as before, yet the file must come back: skipping the write because memory is
    // unchanged would leave the deleted file missing.
    set_session_tokens(*config, "j", "");  // unchanged tokens
    std::optional<StoredSession> stored = load_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->user_jwt, "j");
    EXPECT_EQ(stored->refresh_token, "");
}

TEST(ClearSessionTokensIfCurrent, ForgetsBothAndDeletesTheFile) {
    TempHome home;
    auto config = config_for("u");
    set_session_tokens(*config, "j", "r");
    // The last argument is the refresh token the caller believes to be held; it matches, so the
    // pair is cleared.
    EXPECT_EQ(clear_session_tokens_if_current(*config, "r"), SessionChange::Applied);
    EXPECT_FALSE(current_user_jwt(*config).has_value());
    EXPECT_FALSE(current_refresh_token(*config).has_value());
    EXPECT_FALSE(std::filesystem::exists(session_file(home)));
    // Nothing is held any more, which is reported apart from a different token being held.
    EXPECT_EQ(clear_session_tokens_if_current(*config, "r"), SessionChange::SignedOut);

    // A missing file is no obstacle.
    set_session_tokens(*config, "j", "r");
    std::filesystem::remove(session_file(home));
    // The file is already gone, but memory must still be cleared and the change reported as
    // applied.
    EXPECT_EQ(clear_session_tokens_if_current(*config, "r"), SessionChange::Applied);
    EXPECT_FALSE(current_refresh_token(*config).has_value());
}

// A pair handed over after the refresh token was spent is newer than
// whatever that exchange brings back: it stays, in memory and on disk.
TEST(SessionChangesIfCurrent, LeaveANewerPairAlone) {
    TempHome home;
    auto config = config_for("u");
    // Stands for the newer pair; "r-spent" below is the token that an exchange started from
    // earlier.
    set_session_tokens(*config, "j-page", "r-page");
    const std::string file_before = testing::read_text(session_file(home));

    // The held token is "r-page" and not "r-spent", so neither the update nor the clearing that
    // follows may touch the pair.
    EXPECT_EQ(set_session_tokens_if_current(*config, "r-spent", "j-new", "r-new"), SessionChange::Superseded);
    EXPECT_EQ(clear_session_tokens_if_current(*config, "r-spent"), SessionChange::Superseded);
    EXPECT_EQ(current_user_jwt(*config), "j-page");
    EXPECT_EQ(current_refresh_token(*config), "r-page");
    EXPECT_EQ(testing::read_text(session_file(home)), file_before);

    // Now the named token is the held one, so the same call goes through and replaces both memory
    // and file.
    EXPECT_EQ(set_session_tokens_if_current(*config, "r-page", "j-new", "r-new"), SessionChange::Applied);
    std::optional<StoredSession> stored = load_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->user_jwt, "j-new");
    EXPECT_EQ(stored->refresh_token, "r-new");
    EXPECT_EQ(current_user_jwt(*config), "j-new");

    auto signed_out = config_for("u");
    // With no session held there is nothing to replace. The new pair is dropped, so a late answer
    // does not sign the user in again.
    EXPECT_EQ(set_session_tokens_if_current(*signed_out, "r-new", "j", "r"), SessionChange::SignedOut);
    EXPECT_FALSE(current_user_jwt(*signed_out).has_value());
}

// Writers on several threads (commands, the refresh thread, processing
// threads) race in rounds; after each round memory and file must hold one and
// the same pair, from a single update.
TEST(SetSessionTokens, ConcurrentWritersLeaveOneMatchingPair) {
    TempHome home;
    auto config = config_for("u");
    constexpr int kRounds = 60;
    constexpr int kWriters = 16;

    for (int round = 0; round < kRounds; ++round) {
        // Declared inside the round, and each thread refers to it; the joins below come before it
        // goes out of scope.
        std::atomic<bool> go{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // The round and writer numbers are copied, because the loop variable changes while the
            // threads are already running.
            writers.emplace_back([&config, &go, round, w] {
                // Each thread spins until all of them exist, so the updates really collide instead
                // of running one after another.
                while (!go.load()) {
                }
                const std::string id = std::to_string(round) + "-" + std::to_string(w);
                set_session_tokens(*config, "jwt-" + id, "refresh-" + id);
            });
        }
        go = true;
        for (auto& writer : writers) {
            writer.join();
        }

        std::optional<std::string> jwt = current_user_jwt(*config);
        std::optional<std::string> refresh = current_refresh_token(*config);
        ASSERT_TRUE(jwt && refresh);
        // Cuts off "jwt-" (4 characters) and "refresh-" (8), leaving the writer's id, such as
        // "3-12", which must be the same in both.
        ASSERT_EQ(jwt->substr(4), refresh->substr(8)) << "memory holds a pair from two updates";
        std::optional<StoredSession> stored = load_session();
        ASSERT_TRUE(stored.has_value()) << "torn or unreadable file";
        // Which writer wins is open, so the file is compared with memory and not with a fixed
        // pair.
        ASSERT_EQ(stored->user_jwt, *jwt) << "file and memory differ";
        ASSERT_EQ(stored->refresh_token, *refresh) << "file and memory differ";
    }
    // A default-made iterator marks the end, so this counts the folder's entries: after 960
    // updates only the session file may be there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.data_dir()), {}), 1)
        << "temporary file left";
}

}  // namespace
}  // namespace murmo
