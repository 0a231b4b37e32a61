/*
 * Checks how the configuration text becomes a MurmoConfigFile, first with parse_config_file on
 * strings in memory, then with load_config on real files. The parsing tests walk tables of cases:
 * accepted documents are compared by their two resulting fields, refused ones by the error text or
 * the position in it. The loading tests create a TempHome before anything else, because
 * load_config finds its file through HOME. It returns only an optional, so those tests read the
 * temporary log to tell a file that could not be read from one that was read but refused.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using testing::TempHome;

// `name` only labels a failure. The last two fields hold the values expected after decoding, so
// they can differ from the spelling in `document`, where escapes are still unresolved.
struct Accepted {
    const char* name;
    std::string document;
    std::string project_url;
    std::string anon_key;
};

// The array form has no keys, so position decides: the first string is project_url, the second
// anon_key. Values are neither trimmed nor checked as URLs here: a trailing slash survives and an
// empty project_url is accepted.
TEST(ParseConfigFile, AcceptsEveryFormOfTheSection) {
    // In the multi-line case the line break right after the opening quotes is dropped, while the
    // one between line1 and line2 stays. The literal string in single quotes resolves no escapes,
    // so its backslash before the x reaches the result.
    const std::vector<Accepted> cases = {
        {"table", "[supabase]\nproject_url = \"https://p.example\"\nanon_key = \"anon\"\n",
         "https://p.example", "anon"},
        {"inline table", "supabase = { project_url = \"https://p.example/\", anon_key = \"k\" }\n",
         "https://p.example/", "k"},
        {"array of two strings", "supabase = [\"https://p.example\", \"k\"]\n", "https://p.example", "k"},
        {"dotted keys", "supabase.project_url = \"u\"\nsupabase.anon_key = \"k\"\n", "u", "k"},
        {"extra keys and tables ignored",
         "title = \"x\"\n[supabase]\nproject_url = \"u\"\nanon_key = \"k\"\nregion = 3\n[other]\na = [1, "
         "2]\n",
         "u", "k"},
        {"texts taken as written", "[supabase]\nproject_url = \"\"\nanon_key = \"not a url //\"\n", "",
         "not a url //"},
        {"literal and multi-line strings",
         "[supabase]\nproject_url = '''\nhttps://p.example\\x'''\nanon_key = \"\"\"\nline1\nline2\"\"\"\n",
         "https://p.example\\x", "line1\nline2"},
        {"escapes and unicode", "[supabase]\nproject_url = \"h\\u00e9 ✓\"\nanon_key = \"çã\\t✓\"\n",
         "h\xC3\xA9 ✓", "çã\t✓"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[supabase]\nproject_url = \"u\"\nanon_key = \"k\"\n", "u",
         "k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<MurmoConfigFile> parsed = parse_config_file(c.document);
        // Must stop the test on failure, since the lines below dereference the result. It leaves
        // the whole loop, so cases after the first refused one are not tried.
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->supabase.project_url, c.project_url);
        EXPECT_EQ(parsed->supabase.anon_key, c.anon_key);
    }
}

// An empty `description` means that only the refusal is required and the message is not compared.
struct Refused {
    const char* name;
    std::string document;
    std::string description;  // exact
};

TEST(ParseConfigFile, NamesTheCauseAndPosition) {
    const std::vector<Refused> cases = {
        {"no supabase", "title = 1\n", "missing field `supabase` at line 1, column 1"},
        {"empty document", "", "missing field `supabase` at line 1, column 1"},
        {"no anon_key", "x = 1\n[supabase]\nproject_url = \"u\"\n",
         "missing field `anon_key` at line 2, column 1"},
        {"no project_url", "[supabase]\nanon_key = \"k\"\n",
         "missing field `project_url` at line 1, column 1"},
        {"neither key names project_url", "[supabase]\nother = 1\n",
         "missing field `project_url` at line 1, column 1"},
        {"empty inline table", "supabase = {}\n", "missing field `project_url` at line 1, column 12"},
        {"project_url integer", "[supabase]\nproject_url = 5\nanon_key = \"k\"\n",
         "invalid type: integer `5`, expected a string at line 2, column 15"},
        {"anon_key boolean", "[supabase]\nproject_url = \"u\"\nanon_key = false\n",
         "invalid type: boolean `false`, expected a string at line 3, column 12"},
        {"anon_key table", "[supabase]\nproject_url = \"u\"\n[supabase.anon_key]\n",
         "invalid type: map, expected a string at line 3, column 1"},
        {"anon_key array", "[supabase]\nproject_url = \"u\"\nanon_key = [\"k\"]\n",
         "invalid type: sequence, expected a string at line 3, column 12"},
        {"section is a string", "supabase = \"abc \\\"q\\\"\"\n",
         "invalid type: string \"abc \\\"q\\\"\", expected struct SupabaseSection at line 1, column 12"},
        {"section is an integer", "supabase = 5\n",
         "invalid type: integer `5`, expected struct SupabaseSection at line 1, column 12"},
        {"section is a float", "supabase = 1.5\n",
         "invalid type: floating point `1.5`, expected struct SupabaseSection at line 1, column 12"},
        {"section is a boolean", "supabase = true\n",
         "invalid type: boolean `true`, expected struct SupabaseSection at line 1, column 12"},
        {"section is a date", "supabase = 1979-05-27\n",
         "invalid type: date `1979-05-27`, expected struct SupabaseSection at line 1, column 12"},
        {"section is a date-time", "supabase = 1979-05-27T07:32:00Z\n",
         "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct SupabaseSection at line 1, column "
         "12"},
        {"array of one", "supabase = [\"u\"]\n",
         "invalid length 1, expected struct SupabaseSection with 2 elements at line 1, column 12"},
        {"array of three", "supabase = [\"u\", \"k\", \"x\"]\n",
         "invalid length 3, expected struct SupabaseSection with 2 elements at line 1, column 12"},
        {"array with a number", "supabase = [\"u\", 7]\n",
         "invalid type: integer `7`, expected a string at line 1, column 18"},
        // The request URLs are built from project_url: a control character
        // would cut or bend them.
        {"project_url with a NUL",
         "[supabase]\nproject_url = \"https://a.example\\u0000.b/\"\nanon_key = \"k\"\n",
         "invalid value: string \"https://a.example\\u{0}.b/\", expected a URL without control characters at "
         "line 2, column 15"},
        {"project_url with a line feed",
         "supabase = { project_url = \"https://a.example\\n\", anon_key = \"k\" }\n",
         "invalid value: string \"https://a.example\\n\", expected a URL without control characters at line "
         "1, "
         "column 28"},
        {"project_url with a C1 control",
         "[supabase]\nproject_url = \"https://a.example/\\u0085\"\nanon_key = \"k\"\n",
         "invalid value: string \"https://a.example/\xC2\x85\", expected a URL without control characters at "
         "line 2, column 15"},
        {"array with a control character", "supabase = [\"https://a.example\\u007f\", \"k\"]\n",
         "invalid value: string \"https://a.example\\u{7f}\", expected a URL without control characters at "
         "line 1, column 13"},
        {"syntax error", "[supabase]\nproject_url = \"u\nanon_key = \"k\"\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<MurmoConfigFile> parsed = parse_config_file(c.document);
        ASSERT_FALSE(parsed.ok());
        // The wording of a syntax error comes from the TOML reader, so that case has no exact text
        // to compare here.
        if (!c.description.empty()) {
            EXPECT_EQ(parsed.error(), c.description);
        }
    }
}

// Compares only a fragment of each message. The first case can name its column: `[supabase` is 9
// characters long, so the line break that cuts the header short is at column 10. The others leave
// the column open and fix only the line.
TEST(ParseConfigFile, SyntaxErrorsKeepTheReadersWordsWithLineAndColumn) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[supabase\nproject_url = \"x\"\n", "at line 1, column 10"},
        {"[supabase]\nproject_url = \"u\nanon_key = \"k\"\n", "at line 2, column"},
        {"[supabase]\nproject_url = \"u\"\nproject_url = \"v\"\nanon_key = \"k\"\n", "at line 3, column"},
        {"a = \"\xFF\"\n", "at line 1, column"},
        // These reach spots the reader itself takes for impossible.
        {"[\x1E]\n", "at line 1, column"},
        {"[\xC2\xA1]\n", "at line 1, column"},
        {"[\xEF\xBA\xBFp\n", "at line 1, column"},
        {"a = 1 \xC2\xA1\n", "at line 1, column"},
    };
    for (const auto& [document, position] : cases) {
        SCOPED_TRACE(document);
        Result<MurmoConfigFile> parsed = parse_config_file(document);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().find(position), std::string::npos) << parsed.error();
        // Documents such as `a = "\xFF"` have no supabase section either, so a syntax error that
        // got lost on the way would show up as a missing field.
        EXPECT_EQ(parsed.error().find("missing field"), std::string::npos) << parsed.error();
    }
}

constexpr const char* kValidConfig =
    "[supabase]\nproject_url = \"https://p.example/\"\nanon_key = \"anon\"\n";

TEST(LoadConfig, ReadsTheFileInTheDataFolder) {
    TempHome home;
    // TempHome does not create the data folder, and write_text reports no error when its parent
    // folder is missing.
    std::filesystem::create_directories(home.data_dir());
    testing::write_text(home.data_dir() / "config.toml", kValidConfig);

    std::optional<MurmoConfigFile> config = load_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->supabase.project_url, "https://p.example/");
    EXPECT_EQ(config->supabase.anon_key, "anon");
    // TempHome logs from debug level up, so a successful load must not write even a debug line.
    EXPECT_EQ(home.log(), "");
}

// Content that is not valid text is reported just like an absent file, not as an invalid document.
TEST(LoadConfig, UnreadableFilesAreReportedAsNotFoundWithThePath) {
    // Texts with NUL bytes carry an explicit length, because a std::string built from a bare
    // literal ends at the first NUL. In the invalid UTF-8 case, C3 announces a second byte that 28
    // cannot be. The nullopt case creates neither folder nor file.
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"missing", std::nullopt},
        {"UTF-16 with byte-order mark", std::string("\xFF\xFE[\0s\0u\0p\0]\0", 10)},
        {"UTF-16 without byte-order mark", std::string("[\0s\0u\0p\0]\0\n\0", 12)},
        {"invalid UTF-8", std::string("[supabase]\nproject_url = \"\xC3\x28\"\nanon_key = \"k\"\n")},
        {"NUL byte", std::string("[supabase]\0\n", 12)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // A new home for each case also means a new log, so a message from an earlier case cannot
        // satisfy the search below.
        TempHome home;
        if (content) {
            std::filesystem::create_directories(home.data_dir());
            testing::write_text(home.data_dir() / "config.toml", *content);
        }
        EXPECT_FALSE(load_config().has_value());
        const std::string log = home.log();
        // Begins at the level, leaving the start of the log line unchecked, and ends with the line
        // break, so nothing may follow the path.
        const std::string expected = "WARN  murmo_lib::config] Config não encontrado em " +
                                     (home.data_dir() / "config.toml").string() + "\n";
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        EXPECT_EQ(log.find("Config inválido"), std::string::npos) << log;
    }
}

TEST(LoadConfig, FolderInsteadOfFileCountsAsNotFound) {
    TempHome home;
    std::filesystem::create_directories(home.data_dir() / "config.toml");
    EXPECT_FALSE(load_config().has_value());
    EXPECT_NE(home.log().find("Config não encontrado em"), std::string::npos);
}

TEST(LoadConfig, EmptyProfileFolderMeansTheCurrentFolder) {
    // HOME is emptied only after TempHome has saved it; the destructor then puts the original
    // value back.
    TempHome home;
    ::setenv("HOME", "", 1);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(home.root());
    // An EXPECT rather than an ASSERT, so the current folder is restored even on failure. It has
    // to be restored before `home` is destroyed, which deletes the folder the process is standing
    // in.
    EXPECT_FALSE(load_config().has_value());
    std::filesystem::current_path(previous);
    EXPECT_NE(home.log().find("Config não encontrado em .murmo/config.toml\n"), std::string::npos)
        << home.log();
}

TEST(LoadConfig, InvalidDocumentLogsTheDescription) {
    TempHome home;
    std::filesystem::create_directories(home.data_dir());
    testing::write_text(home.data_dir() / "config.toml", "[supabase]\nproject_url = \"u\"\n");

    EXPECT_FALSE(load_config().has_value());
    const std::string log = home.log();
    EXPECT_NE(
        log.find("ERROR murmo_lib::config] Config inválido: missing field `anon_key` at line 1, column 1\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("Config não encontrado"), std::string::npos) << log;
}

}  // namespace
}  // namespace murmo
