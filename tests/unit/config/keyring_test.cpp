// The sealed session file against a real Secret Service. The tests named
// KeyringChild run inside tests/unit/config/with-keyring.sh, one private
// keyring each; the SecretService tests start them that way.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/session_file.h"
#include "platform/secret_store.h"
#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using testing::TempHome;

// Carries the home folder of a KeyringChild test to the process it starts. Its presence also tells
// the KeyringGrandchild tests that they were started on purpose, which HOME could not do as it is
// normally set anyway.
constexpr const char* kSessionHomeVariable = "MURMO_TEST_SESSION_HOME";
// Only the beginning of the warning; the cause follows in parentheses and varies.
constexpr std::string_view kPlainWarning = "Cofre de senhas indisponível";

// MURMO_SOURCE_DIR takes precedence. Otherwise the path compiled into __FILE__ is used; if that is
// relative, it is resolved against the current folder, so the test must then start from the
// matching one.
std::filesystem::path keyring_script() {
    if (const char* source = std::getenv("MURMO_SOURCE_DIR")) {
        return std::filesystem::path(source) / "tests/unit/config/with-keyring.sh";
    }
    return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() / "with-keyring.sh";
}

// The exit code alone proves little: GoogleTest also returns 0 when the test skipped itself or the
// filter matched nothing. Hence the search for an OK line and for the absence of a SKIPPED one.
void expect_passed(const testing::ChildRun& run) {
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[       OK ]"), std::string::npos) << "the test did not run:\n" << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
}

// The parameter is the full name of one KeyringChild test, used as the filter for the new process.
class SecretService : public ::testing::TestWithParam<const char*> {};

TEST_P(SecretService, RunsInItsOwnKeyring) {
    // Inside a test keyring the KeyringChild tests no longer skip themselves, so starting them
    // again from here would be redundant.
    if (testing::keyring_available()) {
        GTEST_SKIP() << "already inside a test keyring";
    }
    expect_passed(testing::run_process({"bash", keyring_script().string(), testing::self_executable(),
                                        std::string("--gtest_filter=") + GetParam()},
                                       {}));
}

// These names must match the KeyringChild tests exactly; a wrong one fails in expect_passed for
// want of an OK line. A new KeyringChild test has to be added here, or an ordinary run only skips
// it.
INSTANTIATE_TEST_SUITE_P(KeyringChildren, SecretService,
                         ::testing::Values("KeyringChild.SealedFileRoundTripsAcrossProcesses",
                                           "KeyringChild.PlainFileIsReadThenRewrittenSealed",
                                           "KeyringChild.AlteredSealedFileRestoresNothing",
                                           "KeyringChild.LockedCollectionFallsBackToPlain",
                                           "KeyringChild.StalledServiceFallsBackToPlain"));

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would end the helper and let the test go on.
#define SKIP_UNLESS_IN_TEST_KEYRING()                                                    \
    if (!testing::keyring_available()) {                                                 \
        GTEST_SKIP() << "run through with-keyring.sh (the SecretService tests do that)"; \
    }

#define SKIP_UNLESS_GRANDCHILD()                                                         \
    if (!testing::keyring_available() || std::getenv(kSessionHomeVariable) == nullptr) { \
        GTEST_SKIP() << "started by a KeyringChild test";                                \
    }

// Both tokens contain `secret-value`, so one search of the stored file covers the two of them.
StoredSession secret_pair() {
    return {"jwt-secret-value", "refresh-secret-value"};
}

TEST(KeyringChild, SealedFileRoundTripsAcrossProcesses) {
    SKIP_UNLESS_IN_TEST_KEYRING();
    TempHome home;
    persist_session(secret_pair());

    const std::filesystem::path file = home.data_dir() / "session.json";
    const std::string stored = testing::read_text(file);
    EXPECT_TRUE(is_sealed_form(stored));
    EXPECT_EQ(stored.find("secret-value"), std::string::npos) << "token readable on disk";
    EXPECT_EQ(testing::file_mode(file), 0600U);
    EXPECT_EQ(home.log().find(kPlainWarning), std::string::npos) << home.log();

    std::optional<StoredSession> loaded = load_session();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->user_jwt, secret_pair().user_jwt);
    EXPECT_EQ(loaded->refresh_token, secret_pair().refresh_token);

    // A new process has no key in memory: it must come from the keyring.
    expect_passed(
        testing::run_test_in_fresh_process("KeyringGrandchild.LoadsTheSealedSession",
                                           {std::string(kSessionHomeVariable) + "=" + home.root().string()}));
}

// Uses no TempHome, which would point HOME at a new, empty folder. The folder belongs to the
// parent test, which waits for this process and deletes it afterwards.
TEST(KeyringGrandchild, LoadsTheSealedSession) {
    SKIP_UNLESS_GRANDCHILD();
    ::setenv("HOME", std::getenv(kSessionHomeVariable), 1);
    std::optional<StoredSession> loaded = load_session();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->user_jwt, secret_pair().user_jwt);
    EXPECT_EQ(loaded->refresh_token, secret_pair().refresh_token);
}

TEST(KeyringChild, PlainFileIsReadThenRewrittenSealed) {
    SKIP_UNLESS_IN_TEST_KEYRING();
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    const std::filesystem::path file = home.data_dir() / "session.json";
    testing::write_text(file, R"({"user_jwt":"j","refresh_token":"r"})");

    std::optional<StoredSession> restored = load_session();
    ASSERT_TRUE(restored.has_value());
    // The configuration starts from the restored session, so store_user_jwt, which receives only
    // the new first token, can still write the old refresh token `r` beside it.
    auto config = make_app_config(MurmoConfigFile{SupabaseSection{"u", "k"}}, restored);
    store_user_jwt(*config, "j2");

    EXPECT_TRUE(is_sealed_form(testing::read_text(file)));
    std::optional<StoredSession> reloaded = load_session();
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->user_jwt, "j2");
    EXPECT_EQ(reloaded->refresh_token, "r");

    // Here both tokens are replaced: the empty text must overwrite `r` rather than count as "keep
    // the previous one".
    set_session_tokens(*config, "j3", "");
    reloaded = load_session();
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->user_jwt, "j3");
    EXPECT_EQ(reloaded->refresh_token, "") << "an empty refresh token is kept as an empty text";
}

TEST(KeyringChild, AlteredSealedFileRestoresNothing) {
    SKIP_UNLESS_IN_TEST_KEYRING();
    TempHome home;
    persist_session(secret_pair());
    const std::filesystem::path file = home.data_dir() / "session.json";
    const std::string sealed = testing::read_text(file);
    ASSERT_TRUE(is_sealed_form(sealed));

    std::string flipped = sealed;
    // Flips the lowest bit of the last byte, leaving length and prefix intact. The cast is needed
    // because the XOR yields an int.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    // Each case still begins with the sealed prefix, so a refusal has to come from the content
    // behind it, or from its absence.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"one bit flipped", flipped},
        {"truncated", sealed.substr(0, sealed.size() - 1)},
        {"prefix only", std::string(kSealedPrefix)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        testing::write_text(file, content);
        EXPECT_FALSE(load_session().has_value());
    }
    EXPECT_EQ(home.log().find("Sessão restaurada"), std::string::npos) << home.log();
}

// Leaves a sealed file in the parent's home and its key in the keyring, while the parent process
// itself has not handled the key.
TEST(KeyringGrandchild, PersistsSealed) {
    SKIP_UNLESS_GRANDCHILD();
    ::setenv("HOME", std::getenv(kSessionHomeVariable), 1);
    persist_session(secret_pair());
    EXPECT_TRUE(is_sealed_form(testing::read_text(std::filesystem::path(std::getenv(kSessionHomeVariable)) /
                                                  ".murmo" / "session.json")));
}

// A locked collection would need the user to type a password: Murmo must not
// ask, and writes the session unprotected instead.
TEST(KeyringChild, LockedCollectionFallsBackToPlain) {
    SKIP_UNLESS_IN_TEST_KEYRING();
    TempHome home;
    // Another process made the key; this one has none in memory.
    expect_passed(
        testing::run_test_in_fresh_process("KeyringGrandchild.PersistsSealed",
                                           {std::string(kSessionHomeVariable) + "=" + home.root().string()}));
    const std::filesystem::path file = home.data_dir() / "session.json";
    const std::string sealed = testing::read_text(file);

    // run_process passes the environment on, so gdbus reaches the same private session bus as this
    // test.
    testing::ChildRun lock = testing::run_process(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
         "['/org/freedesktop/secrets/collection/login']"},
        {});
    // Without a lock that succeeded, the checks below would say nothing about a locked collection.
    ASSERT_EQ(lock.exit_code, 0) << lock.output;

    testing::write_text(file, sealed);
    EXPECT_FALSE(load_session().has_value()) << "the key is locked away";

    persist_session({"j", "r"});
    // The second write shows that the plain file is replaced as a whole and, with the count below,
    // that the warning appears once and not per write.
    persist_session({"j2", "r2"});
    EXPECT_EQ(testing::read_text(file), R"({"user_jwt":"j2","refresh_token":"r2"})");
    EXPECT_EQ(testing::file_mode(file), 0600U);
    EXPECT_EQ(testing::count_occurrences(home.log(), kPlainWarning), 1U) << home.log();
}

// A store that owns its bus name but never answers must not hold up a
// session write for the D-Bus time-out (25 s): the conversation is cut short.
TEST(KeyringChild, StalledServiceFallsBackToPlain) {
    SKIP_UNLESS_IN_TEST_KEYRING();
    TempHome home;
    // Asks the bus itself which process owns the secrets name, so the signal below goes to the
    // service of this keyring.
    testing::ChildRun owner =
        testing::run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"},
                             {});
    ASSERT_EQ(owner.exit_code, 0) << owner.output;
    // The answer reads "(uint32 1234,)".
    const auto number = owner.output.find("uint32 ");
    ASSERT_NE(number, std::string::npos) << owner.output;
    // In `(uint32 1234,)` the match is at index 1 and `uint32 ` is 7 characters long, so the
    // digits start at index 8; stol stops at the comma and gives 1234.
    const pid_t service = static_cast<pid_t>(std::stol(owner.output.substr(number + 7)));
    // Makes sure of the process before it is stopped. Linux keeps only 15 characters of a process
    // name, hence the shortened form, and the file ends with a line break.
    ASSERT_EQ(testing::read_text("/proc/" + std::to_string(service) + "/comm"), "gnome-keyring-d\n");

    // SIGSTOP freezes the service without closing its connection: it keeps its bus name, and
    // requests wait without an answer.
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    persist_session({"j", "r"});
    ::kill(service, SIGCONT);

    // The service is set going again before any of these checks, so a failing one cannot leave it
    // frozen. The text in parentheses sets the time-out apart from other causes of the same
    // warning.
    const std::string stalled = "Cofre de senhas indisponível (o cofre de senhas não respondeu a tempo)";
    EXPECT_EQ(testing::read_text(home.data_dir() / "session.json"),
              R"({"user_jwt":"j","refresh_token":"r"})");
    EXPECT_NE(home.log().find(stalled), std::string::npos) << home.log();

    // The failure is remembered: the next hand-over does not ask the store,
    // although it answers again by now, and pays no second time-out.
    persist_session({"j2", "r2"});
    EXPECT_EQ(testing::read_text(home.data_dir() / "session.json"),
              R"({"user_jwt":"j2","refresh_token":"r2"})");
}

}  // namespace
}  // namespace murmo
