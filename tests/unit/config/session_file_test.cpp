/*
 * Checks that a session of two tokens survives being written, read back and parsed, and that
 * whatever does not fit is refused rather than half accepted. The tests go from the pure text
 * functions, which touch no disk, to loading and saving in a temporary home whose log and files
 * are then inspected. Saving without a password store warns once per process, so that test runs in
 * a child process started by its partner at the end. Elsewhere a new home per test or case keeps
 * files and log lines apart.
 */
#include "config/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "config/data_files.h"
#include "platform/secret_store.h"
#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using testing::TempHome;

// Searched for as a substring of the log, so whatever precedes the level on the line is not
// compared. The path is the fixed text with the tilde, not the temporary home's real path.
constexpr std::string_view kRestoredLine =
    "INFO  murmo_lib::config] Sessão restaurada de ~/.murmo/session.json ✓\n";
// Only the beginning of the warning: the bracketed detail that follows it in the log may vary, and
// counting this text still counts the warnings.
constexpr std::string_view kPlainWarning = "Cofre de senhas indisponível";

// An empty `expected` means the text must be refused. `text` is a std::string and not a C string
// because some cases carry NUL bytes, which would otherwise end the text early.
struct SessionCase {
    const char* name;
    std::string text;
    std::optional<StoredSession> expected;
};

// Both arguments are strings, so swapping them compiles without complaint; the order is the access
// token first, then the refresh token.
StoredSession pair(std::string jwt, std::string refresh) {
    return {std::move(jwt), std::move(refresh)};
}

// Accepted are an object holding both members as strings, in either order and with unknown members
// skipped, and an array of exactly two strings, access token first. A single flaw anywhere refuses
// the whole text, even in a member that would have been skipped, such as a duplicate "x".
TEST(ParseSessionText, AcceptsOnlyTheTwoShapes) {
    // The parser has to take a token of 2,000,000 characters; a limit on size belongs to loading
    // the file and is tested there.
    const std::string huge_token(2'000'000, 'h');
    // NULs are appended as characters, or given with an explicit length as in the six bytes of the
    // UTF-16 case, because a plain literal would stop at the first one. For the nesting limit N,
    // the object plus N - 1 arrays makes N levels and passes, while N arrays make N + 1 and fail.
    // The case with 100,000 arrays shows that far deeper input is refused in the same way and does
    // not exhaust the stack.
    const std::vector<SessionCase> cases = {
        {"object", R"({"user_jwt":"a.b.c","refresh_token":"r"})", pair("a.b.c", "r")},
        {"members reversed", R"({"refresh_token":"r","user_jwt":"j"})", pair("j", "r")},
        {"extra members skipped",
         R"({"x":1,"user_jwt":"j","nested":{"a":[1,{"b":null}],"a":2},"refresh_token":"r","y":null})",
         pair("j", "r")},
        {"JSON white space around", " \t\r\n{ \"user_jwt\" : \"j\" ,\n\"refresh_token\":\"r\" }\r\n\t ",
         pair("j", "r")},
        {"empty texts", R"({"user_jwt":"","refresh_token":""})", pair("", "")},
        {"escapes", R"({"user_jwt":"\u00e9\"\\\/","refresh_token":"\ud83d\ude00"})",
         pair("\xC3\xA9\"\\/", "\xF0\x9F\x98\x80")},
        {"array of two strings", R"(["access","refresh"])", pair("access", "refresh")},
        {"huge token", R"({"user_jwt":")" + huge_token + R"(","refresh_token":"r"})", pair(huge_token, "r")},

        {"refresh_token null", R"({"user_jwt":"j","refresh_token":null})", std::nullopt},
        {"user_jwt number", R"({"user_jwt":5,"refresh_token":"r"})", std::nullopt},
        {"user_jwt object", R"({"user_jwt":{"a":"b"},"refresh_token":"r"})", std::nullopt},
        {"user_jwt array", R"({"user_jwt":["j"],"refresh_token":"r"})", std::nullopt},
        {"missing refresh_token", R"({"user_jwt":"j"})", std::nullopt},
        {"missing user_jwt", R"({"refresh_token":"r"})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"duplicate token member", R"({"user_jwt":"j","user_jwt":"k","refresh_token":"r"})", std::nullopt},
        {"duplicate extra member", R"({"x":1,"user_jwt":"j","refresh_token":"r","x":2})", std::nullopt},
        {"text after the brace", R"({"user_jwt":"j","refresh_token":"r"}x)", std::nullopt},
        {"second object", R"({"user_jwt":"j","refresh_token":"r"}{})", std::nullopt},
        {"NUL after the brace", std::string(R"({"user_jwt":"j","refresh_token":"r"})") + '\0', std::nullopt},
        {"NUL then garbage", std::string(R"({"user_jwt":"j","refresh_token":"r"})") + '\0' + "}}",
         std::nullopt},
        {"form feed is not JSON white space", "\f{\"user_jwt\":\"j\",\"refresh_token\":\"r\"}", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"user_jwt\":\"j\",\"refresh_token\":\"r\"}", std::nullopt},
        {"comment", "{\"user_jwt\":\"j\",\"refresh_token\":\"r\"} // c", std::nullopt},
        {"truncated", R"({"user_jwt":"j","refresh_tok)", std::nullopt},
        {"array of three", R"(["a","b","c"])", std::nullopt},
        {"array of one", R"(["a"])", std::nullopt},
        {"array with null", R"(["a",null])", std::nullopt},
        {"array with array", R"(["a",["b"]])", std::nullopt},
        {"top-level string", R"("a")", std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", " \n", std::nullopt},
        {"not UTF-8 inside a string", "{\"user_jwt\":\"\xC3\x28\",\"refresh_token\":\"r\"}", std::nullopt},
        {"not UTF-8 in an extra member", "{\"x\":\"\xFF\",\"user_jwt\":\"j\",\"refresh_token\":\"r\"}",
         std::nullopt},
        {"UTF-16", std::string("{\0\"\0u\0", 6), std::nullopt},
        // The object is the first level of the nesting limit.
        {"an extra member nested to the limit",
         R"({"x":)" + std::string(kMaxJsonNesting - 1, '[') + std::string(kMaxJsonNesting - 1, ']') +
             R"(,"user_jwt":"j","refresh_token":"r"})",
         pair("j", "r")},
        {"an extra member nested past the limit",
         R"({"x":)" + std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']') +
             R"(,"user_jwt":"j","refresh_token":"r"})",
         std::nullopt},
        {"deep nesting",
         R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') +
             R"(,"user_jwt":"j","refresh_token":"r"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StoredSession> parsed = parse_session_text(c.text);
        // Must be an ASSERT: the block below reads `c.expected` after testing only `parsed`, which
        // is valid because both are known to agree here. A mismatch ends the whole test, so later
        // cases do not run.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->user_jwt, c.expected->user_jwt);
            EXPECT_EQ(parsed->refresh_token, c.expected->refresh_token);
        }
    }
}

TEST(SessionJsonText, IsCompactWithTheFieldOrderFixed) {
    EXPECT_EQ(session_json_text(pair("j", "")), R"({"user_jwt":"j","refresh_token":""})");
    EXPECT_EQ(session_json_text(pair("a\"b\n", "é")), "{\"user_jwt\":\"a\\\"b\\n\",\"refresh_token\":\"é\"}");
    // Text from outside that is not UTF-8 must not throw; it is replaced.
    const std::string written = session_json_text(pair("bad\xFF", "r"));
    // Parsing what was written proves that the replacement gives a file the strict reader accepts.
    // The single byte FF comes back as the three bytes of U+FFFD.
    ASSERT_TRUE(parse_session_text(written).has_value());
    EXPECT_EQ(parse_session_text(written)->user_jwt, "bad\xEF\xBF\xBD");
}

TEST(LoadSession, RestoresAPlainFileAndSaysSo) {
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    // The extra member shows that a file with unknown fields still restores the session through
    // the file path, not only in the parser.
    testing::write_text(home.data_dir() / "session.json",
                        R"({"user_jwt":"j","refresh_token":"r","extra":true})");

    std::optional<StoredSession> session = load_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user_jwt, "j");
    EXPECT_EQ(session->refresh_token, "r");
    EXPECT_NE(home.log().find(kRestoredLine), std::string::npos) << home.log();
}

TEST(LoadSession, RefusedFilesRestoreNothingAndLogNothing) {
    // No content means that no file is written at all, not even the folder. In the size case the
    // token alone has kMaxDataFileBytes characters, so the JSON around it pushes the file over the
    // limit although its shape is valid.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"missing", std::nullopt},
        {"null refresh token", R"({"user_jwt":"j","refresh_token":null})"},
        {"missing member", R"({"user_jwt":"j"})"},
        {"text after the brace", R"({"user_jwt":"j","refresh_token":"r"} trailing)"},
        {"over the size limit",
         R"({"user_jwt":")" + std::string(kMaxDataFileBytes, 'x') + R"(","refresh_token":"r"})"},
        {"sealed but no key", std::string(kSealedPrefix) + std::string(64, 'x')},
        {"sealed prefix alone", std::string(kSealedPrefix)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // Made anew for each case, so that the log starts empty and no file from the case before
        // can be loaded.
        TempHome home;
        if (content) {
            std::filesystem::create_directories(home.data_dir());
            testing::write_text(home.data_dir() / "session.json", *content);
        }
        EXPECT_FALSE(load_session().has_value());
        EXPECT_EQ(home.log(), "");
    }
}

TEST(PersistSession, RoundTripsThroughTheFile) {
    TempHome home;
    // All three go to the same file, so each save must also replace the one before. The test does
    // not ask whether a password store is running: the round trip has to hold with or without one.
    const std::vector<StoredSession> sessions = {pair("eyJ.a.b", "r1"), pair("j", ""),
                                                 pair("\"quoted\"\n", "çã ✓")};
    for (const auto& session : sessions) {
        persist_session(session);
        std::optional<StoredSession> loaded = load_session();
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->user_jwt, session.user_jwt);
        EXPECT_EQ(loaded->refresh_token, session.refresh_token);
    }
}

TEST(PersistSession, WriteFailureIsLoggedWithTheSystemText) {
    TempHome home;
    // A file where the data folder should be: neither the folder nor the file can be made.
    testing::write_text(home.data_dir(), "not a folder");
    persist_session(pair("secret-jwt", "secret-refresh"));

    const std::string log = home.log();
    // The failure is visible only in the log, as the call hands nothing back to check. "Not a
    // directory" is the system's text for ENOTDIR, which arises because a plain file stands where
    // the folder is needed.
    EXPECT_NE(log.find("WARN  murmo_lib::config] Falha ao persistir sessão: Not a directory\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Sessão persistida"), std::string::npos) << log;
    // Both tokens begin with "secret-", so this one search covers the two of them.
    EXPECT_EQ(log.find("secret-"), std::string::npos) << log;
}

// Runs in a fresh process: the warning about the missing password store is
// given once per process.
TEST(PersistSessionFreshProcess, PlainFallbackWritesPrivateFileAndWarnsOnce) {
    // Skipped in an ordinary run, where an earlier test may have used up the one warning, and
    // where a password store would keep the plain fallback from being taken.
    if (!testing::in_fresh_process() || testing::keyring_available()) {
        GTEST_SKIP() << "started by PersistSession.PlainFallbackInAFreshProcess";
    }
    TempHome home;
    ::umask(0);  // the modes must not depend on the caller's umask
    // Two saves are needed: the second must replace the first in the file, and must add a log line
    // but no second warning.
    persist_session(pair("first-jwt", ""));
    persist_session(pair("second-jwt", "second-refresh"));

    const std::filesystem::path file = home.data_dir() / "session.json";
    EXPECT_EQ(testing::read_text(file), R"({"user_jwt":"second-jwt","refresh_token":"second-refresh"})");
    // With the umask at 0 nothing is masked away, so these modes can only come from the saving
    // code itself: owner access alone for folder and file.
    EXPECT_EQ(testing::file_mode(home.data_dir()), 0700U);
    EXPECT_EQ(testing::file_mode(file), 0600U);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.data_dir()), {}), 1)
        << "temporary file left";

    const std::string log = home.log();
    EXPECT_EQ(testing::count_occurrences(log, kPlainWarning), 1U) << log;
    EXPECT_NE(log.find("WARN  murmo_lib::config] Cofre de senhas indisponível ("), std::string::npos) << log;
    EXPECT_EQ(testing::count_occurrences(
                  log, "DEBUG murmo_lib::config] Sessão persistida em " + file.string() + "\n"),
              2U)
        << log;
    // The hyphen matters: "-jwt" occurs in both test tokens but not in a field name such as
    // user_jwt.
    EXPECT_EQ(log.find("-jwt"), std::string::npos) << "token in the log: " << log;
    EXPECT_EQ(log.find("-refresh"), std::string::npos) << "token in the log: " << log;
}

TEST(PersistSession, PlainFallbackInAFreshProcess) {
    if (testing::keyring_available()) {
        GTEST_SKIP() << "a Secret Service is running";
    }
    // The name has to match the suite and test above letter by letter; after a rename the child
    // would find nothing to run.
    testing::ChildRun run = testing::run_test_in_fresh_process(
        "PersistSessionFreshProcess.PlainFallbackWritesPrivateFileAndWarnsOnce");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The exit code is 0 as well when the child skips its test or matches none, so only the OK
    // line proves that it ran and passed.
    EXPECT_NE(run.output.find("[       OK ]"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace murmo
