// Start at log-on as an XDG autostart entry, written and read on real files.
#include "shell/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "unit/scoped_env.h"

namespace murmo::shell {
namespace {

namespace fs = std::filesystem;

// What a desktop reads back from an Exec value: GLib undoes the value's
// escapes, then the quoting; "%%" is the field-code escape of one "%".
std::vector<std::string> exec_as_desktop_reads_it(const std::string& exec_value) {
    // The smallest key file that can carry the value: one group with one key.
    const std::string entry = "[Desktop Entry]\nExec=" + exec_value + "\n";
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    // If loading or parsing fails, the list stays empty, which cannot equal the one expected
    // argument.
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** parsed = nullptr;
        if (value != nullptr && g_shell_parse_argv(value, nullptr, &parsed, nullptr)) {
            for (gchar** arg = parsed; *arg != nullptr; ++arg) {
                std::string text = *arg;
                // After one "%" is erased, the other stands at `at`. The search goes on behind it,
                // so "%%%%" becomes "%%" and is not reduced again.
                for (auto at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) {
                    text.erase(at, 1);
                }
                argv.push_back(text);
            }
            g_strfreev(parsed);
        }
        // g_free accepts null, so the case without a value needs no branch.
        g_free(value);
    }
    g_key_file_free(file);
    return argv;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AutostartExec, EscapingTable) {
    struct Case {
        std::string_view path;
        std::string_view exec;
    };
    // A quote, backtick, dollar sign or backslash is escaped twice, once for the quoting and once
    // for the key file. For a"b the entry holds two backslashes before the quote; the key file
    // reader makes them one, and the shell parsing leaves the bare quote. A single backslash
    // becomes four for the same reason. Newline and tab need only the key file's own escapes. The
    // last row uses the delimiter x because its text contains the sequence that would end a plain
    // raw string.
    const Case cases[] = {
        {"/usr/bin/murmo", R"("/usr/bin/murmo")"},
        {"/opt/My Apps/murmo", R"("/opt/My Apps/murmo")"},
        {"/tmp/a\"b", R"("/tmp/a\\"b")"},
        {"/tmp/a`b", R"("/tmp/a\\`b")"},
        {"/tmp/$HOME", R"("/tmp/\\$HOME")"},
        {"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
        {"/tmp/100%/murmo", R"("/tmp/100%%/murmo")"},
        {"/tmp/%f", R"("/tmp/%%f")"},
        {"/tmp/new\nline", R"("/tmp/new\nline")"},
        {"/tmp/tab\there", R"("/tmp/tab\there")"},
        {"/tmp/ação/murmo", R"("/tmp/ação/murmo")"},
        {"/tmp/'q' <>~|&;*?#()", R"x("/tmp/'q' <>~|&;*?#()")x"},
    };
    for (const Case& c : cases) {
        const auto exec = desktop_exec_argument(c.path);
        ASSERT_TRUE(exec.ok()) << c.path;
        EXPECT_EQ(*exec, c.exec) << c.path;
        // And a desktop gets the very path back, as one argument.
        EXPECT_EQ(exec_as_desktop_reads_it(*exec), std::vector<std::string>{std::string(c.path)}) << *exec;
    }
}

TEST(AutostartExec, PathsAnEntryCannotCarryAreRefused) {
    EXPECT_FALSE(desktop_exec_argument("/tmp/\xff/murmo").ok());  // not UTF-8
    // The length is given explicitly, since a view made from the literal alone would end at the
    // NUL and be a valid path.
    EXPECT_FALSE(desktop_exec_argument(std::string_view("/tmp/a\0b", 8)).ok());
    EXPECT_FALSE(desktop_exec_argument("/tmp/bell\a").ok());
}

TEST(AutostartPath, FollowsXdgConfigHome) {
    testing::TempDir home;
    // HOME is pointed at the temporary folder, so the fallback cases have a known expected path.
    testing::ScopedEnv home_variable("HOME", home.path);
    struct Case {
        const char* config_home;
        fs::path expected;
    };
    // An unset, empty or relative XDG_CONFIG_HOME falls back to .config under HOME. The base
    // directory rules accept only absolute paths there.
    const Case cases[] = {
        {"/elsewhere/cfg", "/elsewhere/cfg/autostart/murmo.desktop"},
        {nullptr, home.path / ".config/autostart/murmo.desktop"},
        {"", home.path / ".config/autostart/murmo.desktop"},
        {"relative/cfg", home.path / ".config/autostart/murmo.desktop"},
    };
    for (const Case& c : cases) {
        // A null value unsets the variable for this pass, and the previous state returns at the
        // end of each pass.
        testing::ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
        const auto path = autostart_entry_path();
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(*path, c.expected) << (c.config_home ? c.config_home : "(unset)");
    }
}

// Points the configuration folder at a temporary one for each test, so the real autostart entry of
// whoever runs the tests is not touched. The "cfg" folder itself does not exist at first, so
// enabling has to create it.
class AutostartEntry : public ::testing::Test {
  protected:
    fs::path entry() const { return config_home_.path / "cfg/autostart/murmo.desktop"; }
    // Replaces the whole content but creates no folders, so enable_autostart() has to run first.
    void rewrite(const std::string& text) const { std::ofstream(entry(), std::ios::binary) << text; }
    static std::string our_entry() { return *autostart_entry_text(fs::read_symlink("/proc/self/exe")); }

    testing::TempDir config_home_;
    // Declared after the folder because its initialiser reads the path. It is also destroyed
    // first, so the variable is restored before the folder goes.
    testing::ScopedEnv variable_{"XDG_CONFIG_HOME", config_home_.path / "cfg"};
};

TEST_F(AutostartEntry, EnableWritesPrivateEntryForThisExecutable) {
    // With no entry at all the answer is a successful "false", not an error.
    auto before = autostart_is_enabled();
    ASSERT_TRUE(before.ok());
    EXPECT_FALSE(*before);

    ASSERT_TRUE(enable_autostart().ok());
    const std::string text = read_text(entry());
    // The link names the running test program, which is the executable the entry has to start.
    const std::string exec = *desktop_exec_argument(fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Murmo\nExec=" + exec +
                        "\nX-GNOME-Autostart-enabled=true\n");
    // The mask leaves the nine permission bits: 0600 for the entry here, and 0700 for its folder
    // below.
    EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(entry().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Only the entry itself is left behind: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

    auto after = autostart_is_enabled();
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(*after);
}

TEST_F(AutostartEntry, OnlyAnActiveEntryForThisExecutableCountsAsEnabled) {
    ASSERT_TRUE(enable_autostart().ok());
    const std::string ours = our_entry();
    struct Case {
        std::string text;
        bool enabled;
        const char* what;
    };
    // Most rows append lines to our own entry. That entry already says
    // X-GNOME-Autostart-enabled=true, so the appended "false" shows that the last value of a
    // repeated key counts. Keys behind another group header are ignored, so a Hidden=true there
    // changes nothing. The CRLF row has neither Type nor Name and still counts, because its Exec
    // matches.
    const Case cases[] = {
        {ours, true, "as written"},
        {ours + "Hidden=true\n", false, "hidden"},
        {ours + "Hidden = true\n", false, "hidden, blanks around ="},
        {ours + "Hidden=false\n", true, "explicitly not hidden"},
        {"[Desktop Entry]\nType=Application\nName=Murmo\nExec=\"/other/murmo\"\n", false, "another program"},
        {"[Desktop Entry]\nType=Application\nName=Murmo\n", false, "no Exec"},
        {"[Desktop Entry]\r\nExec=" + *desktop_exec_argument(fs::read_symlink("/proc/self/exe").string()) +
             "\r\n",
         true, "CRLF lines"},
        {ours + "[Desktop Action x]\nHidden=true\nExec=\"/other\"\n", true, "keys of another group"},
        {ours + "X-GNOME-Autostart-enabled=false\n", false, "switched off in the session"},
        {"", false, "empty file"},
    };
    for (const Case& c : cases) {
        rewrite(c.text);
        auto enabled = autostart_is_enabled();
        // Even an empty or foreign entry is a readable state, so the result must be a success
        // holding false.
        ASSERT_TRUE(enabled.ok()) << c.what;
        EXPECT_EQ(*enabled, c.enabled) << c.what;
    }
    // Enabling again puts our entry back whatever was there.
    rewrite(ours + "Hidden=true\n");
    // Enabling rewrites the file completely; merely adding to it would leave the Hidden line in
    // force.
    ASSERT_TRUE(enable_autostart().ok());
    EXPECT_EQ(read_text(entry()), ours);
}

TEST_F(AutostartEntry, UnwritableFolderFailsWithSystemText) {
    fs::create_directories(entry().parent_path().parent_path());
    // A regular file takes the folder's name, so creating the folder fails. Unlike removed write
    // permission, this also stops a test run as root.
    std::ofstream(entry().parent_path()) << "a file where the folder belongs";
    const auto written = enable_autostart();
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace murmo::shell
