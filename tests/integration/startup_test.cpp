// Start-up of the real program on the test desktop: its log lines in each
// configuration case, its two windows as an X client sees them, a second
// start, the main window's close, start at log-on and the log filter.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/harness.h"

namespace murmo::test {
namespace {

constexpr std::string_view kBanner = "──────── boot Murmo 0.1.16 ────────";
constexpr std::string_view kConfigNotFound = "Config não encontrado em ";
constexpr std::string_view kConfigInvalid = "Config inválido: ";
constexpr std::string_view kNoTranscription = "~/.murmo/config.toml não encontrado — transcrição desativada";
constexpr std::string_view kSessionRestored = "Sessão restaurada de ~/.murmo/session.json ✓";
constexpr std::string_view kAutostartEnabled = "Autostart habilitado ✓";
constexpr std::string_view kSecondInstance = "Segunda instância bloqueada — mostrando a janela existente";
constexpr std::string_view kStartFailed = "Erro ao iniciar o Murmo";

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int kMainWidth = 420;
constexpr int kMainHeight = 560;
constexpr int kOverlaySide = 200;

// A backend address nothing answers on, so no start ever leaves the machine.
constexpr std::string_view kValidConfig =
    "[supabase]\nproject_url = \"http://127.0.0.1:9\"\nanon_key = \"anon-test-key\"\n";
constexpr std::string_view kValidSession = R"({"user_jwt":"jwt-test","refresh_token":"refresh-test"})";

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
    }

    Process& start(std::vector<EnvChange> changes = {}) {
        return guard_.add(launch(home_, std::move(changes)));
    }

    // Waits for the set-up step's last line; fails with the program's
    // standard error when it never comes.
    void wait_started(Process& process, size_t starts = 1) {
        ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted, kStartTimeout, starts))
            << "no \"" << kStarted << "\"; running: " << is_running(process) << "\nstderr:\n"
            << read_file(process.stderr_path) << "\nlog:\n"
            << read_file(home_.log_path());
    }

    XWindow main_window(const Process& process) {
        const auto window = wait_for_window(display(), process.pid, kMainTitle);
        EXPECT_TRUE(window) << "no window \"" << kMainTitle << "\" of pid " << process.pid;
        return window.value_or(0);
    }

    XWindow overlay_window(const Process& process) {
        const auto window = wait_for_window(display(), process.pid, kOverlayTitle);
        EXPECT_TRUE(window) << "no window \"" << kOverlayTitle << "\" of pid " << process.pid;
        return window.value_or(0);
    }

    bool wait_viewable(XWindow window, bool viewable) {
        return wait_until([&] { return is_viewable(display(), window) == viewable; });
    }

    // Closing "main" hides it only once the set-up step has installed its
    // handler, and the set-up step logs its last line right after that: so a
    // window hidden (not destroyed) by a close proves start-up has finished.
    void close_main_and_wait_hidden(XWindow main) {
        ASSERT_TRUE(wait_viewable(main, true));
        request_close(display(), main);
        ASSERT_TRUE(wait_viewable(main, false)) << "\"main\" still shown after a close request";
        ASSERT_TRUE(window_exists(display(), main)) << "closing \"main\" destroyed it";
    }

    std::vector<LogRecord> log() const { return read_log(home_.log_path()); }

    Display* display() const { return display_.get(); }

    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
};

// ---- The log of each configuration case -----------------------------------------

struct Expected {
    std::string level;
    std::string target;
    std::string message;  // a prefix of the record's message
};

struct StartupCase {
    std::string name;
    std::optional<std::string> config;
    std::optional<std::string> session;
    // The records between the banner and the set-up step, in order.
    std::vector<Expected> config_lines;
    std::string error_detail = {};  // part of the reader's description
};

class StartupLogTest : public StartupTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupLogTest, LogsTheConfigurationAndSessionOutcome) {
    const StartupCase& param = GetParam();
    if (param.config) {
        home_.write_config(*param.config);
    }
    if (param.session) {
        home_.write_session(*param.session);
    }
    Process& murmo = start();
    wait_started(murmo);

    std::vector<std::string> malformed;
    const std::vector<std::string> lines = read_lines(home_.log_path());
    const std::vector<LogRecord> records = parse_log(lines, &malformed);
    EXPECT_TRUE(malformed.empty()) << "lines outside the record format, first: " << malformed.front();
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << "colour codes in the log file: " << line;
    }

    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().level, "INFO");
    EXPECT_EQ(records.front().target, "murmo_lib");
    EXPECT_EQ(records.front().message, kBanner);

    // The configuration's outcome, exactly: every record of the configuration
    // target, and start-up's own line about it, before the set-up step ends.
    std::vector<std::string> expected;
    for (const Expected& line : param.config_lines) {
        std::string message = line.message;
        if (message == kConfigNotFound) {
            message += (home_.murmo_dir() / "config.toml").string();  // the path tried
        }
        expected.push_back(line.level + " " + line.target + " " + message);
    }
    std::vector<std::string> actual;
    const size_t started = find_record(records, kStarted).value();
    for (size_t i = 1; i < started; ++i) {
        const LogRecord& record = records[i];
        if (record.target != "murmo_lib::config" && record.message != kNoTranscription) {
            continue;
        }
        // The reader's wording is the unit tests' business; here its place and gist.
        const bool invalid = record.message.starts_with(kConfigInvalid);
        actual.push_back(record.level + " " + record.target + " " +
                         (invalid ? std::string(kConfigInvalid) : record.message));
        if (invalid) {
            EXPECT_NE(record.message.find(param.error_detail), std::string::npos) << record.message;
        }
    }
    EXPECT_EQ(actual, expected);

    // "Murmo iniciado ✓" closes the set-up step: none of its lines follow it.
    const auto autostart = find_record(records, kAutostartEnabled);
    ASSERT_TRUE(autostart);
    EXPECT_LT(*autostart, started);
    EXPECT_EQ(count_records(records, kStarted), 1U);
}

const Expected kNotFoundLine{"WARN", "murmo_lib::config", std::string(kConfigNotFound)};
const Expected kInvalidLine{"ERROR", "murmo_lib::config", std::string(kConfigInvalid)};
const Expected kDisabledLine{"WARN", "murmo_lib", std::string(kNoTranscription)};
const Expected kRestoredLine{"INFO", "murmo_lib::config", std::string(kSessionRestored)};

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupLogTest,
    ::testing::Values(
        // Without a configuration the session file is not even read.
        StartupCase{
            "NoConfigValidSession", std::nullopt, std::string(kValidSession), {kNotFoundLine, kDisabledLine}},
        // UTF-16 text counts as unreadable, not as a malformed document.
        StartupCase{
            "Utf16Config", std::string("\xff\xfe[\0s\0", 6), std::nullopt, {kNotFoundLine, kDisabledLine}},
        StartupCase{"ConfigMissingAnonKey",
                    std::string("[supabase]\nproject_url = \"http://127.0.0.1:9\"\n"),
                    std::string(kValidSession),
                    {kInvalidLine, kDisabledLine},
                    "missing field `anon_key`"},
        StartupCase{"ConfigSyntaxError",
                    std::string("[supabase\nproject_url = 1\n"),
                    std::nullopt,
                    {kInvalidLine, kDisabledLine},
                    "line 1"},
        StartupCase{"ValidConfigNoSession", std::string(kValidConfig), std::nullopt, {}},
        StartupCase{"ValidConfigNullToken",
                    std::string(kValidConfig),
                    std::string(R"({"user_jwt":"jwt-test","refresh_token":null})"),
                    {}},
        StartupCase{
            "ValidConfigTrailingText", std::string(kValidConfig), std::string(kValidSession) + "x", {}},
        StartupCase{"ValidConfigValidSession",
                    std::string(kValidConfig),
                    std::string(kValidSession),
                    {kRestoredLine}}),
    [](const ::testing::TestParamInfo<StartupCase>& param_info) { return param_info.param.name; });

// ---- Fatal start --------------------------------------------------------------------

TEST_F(StartupTest, WithoutADisplayEndsAbnormallyAndLogsNothingOfIt) {
    Process& murmo = start({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const auto status = wait_exit(murmo, kStartTimeout);
    ASSERT_TRUE(status) << "still running without a display";
    EXPECT_TRUE(WIFSIGNALED(*status)) << describe_wait_status(*status);
    EXPECT_NE(read_file(murmo.stderr_path).find(kStartFailed), std::string::npos)
        << "stderr:\n"
        << read_file(murmo.stderr_path);

    const std::string log_text = read_file(home_.log_path());
    EXPECT_EQ(log_text.find(kStartFailed), std::string::npos);
    const auto records = log();
    // Steps before the shell's build still ran and logged.
    EXPECT_EQ(count_records(records, kBanner), 1U);
    EXPECT_EQ(count_records(records, kNoTranscription), 1U);
    EXPECT_EQ(count_records(records, kStarted), 0U);
}

// ---- The two windows ------------------------------------------------------------------

TEST_F(StartupTest, MainIsCentredDecoratedAndFocusedOverlayIsBare) {
    Process& murmo = start();
    wait_started(murmo);

    const XWindow main = main_window(murmo);
    ASSERT_NE(main, 0U);
    ASSERT_TRUE(wait_viewable(main, true));
    const Rect area = client_rect(display(), main);
    EXPECT_EQ(area.width, kMainWidth);
    EXPECT_EQ(area.height, kMainHeight);
    // Centred with its frame; the frame only shifts it by its own size.
    const FrameExtents frame = frame_extents(display(), main);
    EXPECT_GT(frame.top, 0) << "\"main\" has no frame";
    EXPECT_NE(motif_decorations(display(), main), std::optional<bool>(false));
    const int outer_x = area.x - static_cast<int>(frame.left);
    const int outer_y = area.y - static_cast<int>(frame.top);
    const int outer_width = area.width + static_cast<int>(frame.left + frame.right);
    const int outer_height = area.height + static_cast<int>(frame.top + frame.bottom);
    const int slack_x = static_cast<int>(frame.left + frame.right);
    const int slack_y = static_cast<int>(frame.top + frame.bottom);
    EXPECT_NEAR(outer_x, (kScreenWidth - outer_width) / 2, slack_x) << "x " << area.x;
    EXPECT_NEAR(outer_y, (kScreenHeight - outer_height) / 2, slack_y) << "y " << area.y;
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == main; })) << "\"main\" is not focused";

    const XWindow overlay = overlay_window(murmo);
    ASSERT_NE(overlay, 0U);
    const Rect orb = client_rect(display(), overlay);
    EXPECT_EQ(orb.width, kOverlaySide);
    EXPECT_EQ(orb.height, kOverlaySide);
    EXPECT_EQ(motif_decorations(display(), overlay), std::optional<bool>(false));
    // Its place, stacking and taskbar flags, as the set-up step shows it, are
    // checked in overlay_test.cpp.
    EXPECT_NE(active_window(display()), overlay);
}

// ---- The data folder ------------------------------------------------------------------

// A folder left open to others (by hand, a restored backup) is closed again,
// and a write that was killed before its rename leaves nothing behind: once
// the start holds the single-instance lock no other writer exists, so a
// temporary file goes however young it is.
TEST_F(StartupTest, TheDataFolderIsMadePrivateAndRidOfEveryTemporaryFile) {
    home_.make_murmo_dir();
    fs::permissions(home_.murmo_dir(), fs::perms(0755));
    const fs::path stale = home_.murmo_dir() / ".session.json.tmp-Ab12Cd";
    const fs::path fresh = home_.murmo_dir() / ".session.json.tmp-Ef34Gh";
    const fs::path other = home_.murmo_dir() / "notes.txt";
    write_file(stale, R"({"user_jwt":"token","refresh_token":"token"})");
    write_file(fresh, R"({"user_jwt":"token","refresh_token":"token"})");
    write_file(other, "not ours");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::minutes(10));

    Process& murmo = start();
    wait_started(murmo);
    EXPECT_EQ(fs::status(home_.murmo_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other));
    const auto records = log();
    const auto tightened = find_record(records, "Pasta de dados ");
    ASSERT_TRUE(tightened);
    EXPECT_EQ(records[*tightened].level, "WARN");
    EXPECT_NE(records[*tightened].message.find("modo 755"), std::string::npos) << records[*tightened].message;
    EXPECT_EQ(count_records(records, "Arquivo temporário abandonado removido: " + stale.string()), 1U);
    EXPECT_EQ(count_records(records, "Arquivo temporário abandonado removido: " + fresh.string()), 1U);
}

// The pages' own folders hold the main page's copy of the session: closed to
// others before WebKit writes in them, an older open one included.
TEST_F(StartupTest, ThePagesFoldersAreMadePrivateBeforeWebKitWritesInThem) {
    const fs::path data = home_.root / ".local" / "share" / "murmo";
    const fs::path cache = home_.root / ".cache" / "murmo";
    fs::create_directories(data / "localstorage");
    fs::permissions(data, fs::perms(0755));

    Process& murmo = start();
    wait_started(murmo);
    // The main page's storage is in use once WebKit has written its database.
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(data / "localstorage" / "murmo_localhost_0.localstorage"); }, kStartTimeout));
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto records = log();
    EXPECT_EQ(count_records(records, "Pasta de dados " + data.string() + " estava acessível"), 1U);
    EXPECT_EQ(count_records(records, "Pasta de dados " + cache.string()), 0U);  // made private, not mended
}

// ---- Closing "main", a second start ----------------------------------------------------------

TEST_F(StartupTest, CloseHidesMainAndASecondStartBringsItBack) {
    Process& first = start();
    wait_started(first);
    const XWindow main = main_window(first);
    ASSERT_NE(main, 0U);

    close_main_and_wait_hidden(main);
    EXPECT_TRUE(is_running(first)) << "closing \"main\" ended the program";

    // A start that hands over removes nothing: the running instance may be
    // writing these.
    const fs::path fresh = home_.murmo_dir() / ".usage.json.tmp-Ij56Kl";
    const fs::path stale = home_.murmo_dir() / ".usage.json.tmp-Mn78Op";
    write_file(fresh, "{}");
    write_file(stale, "{}");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(10));

    Process& second = start();
    const auto status = wait_exit(second, kStartTimeout);
    ASSERT_TRUE(status) << "the second start is still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    ASSERT_TRUE(wait_for_log(home_.log_path(), kSecondInstance, kEventTimeout));

    EXPECT_TRUE(wait_viewable(main, true)) << "\"main\" not shown again";
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == main; })) << "\"main\" not focused again";
    EXPECT_TRUE(is_running(first));

    const auto records = log();
    // The second start logs its own boot and configuration lines, but never
    // gets to a window or a set-up step of its own.
    EXPECT_EQ(count_records(records, kBanner), 2U);
    EXPECT_EQ(count_records(records, kConfigNotFound), 2U);
    EXPECT_EQ(count_records(records, kSecondInstance), 1U);
    EXPECT_EQ(count_records(records, kStarted), 1U);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(stale));
    EXPECT_EQ(count_records(records, "Arquivo temporário abandonado removido"), 0U);
    EXPECT_EQ(find_windows(display(), -1, kMainTitle).size(), 1U);
    EXPECT_EQ(find_windows(display(), -1, kOverlayTitle).size(), 1U);
}

// ---- Start at log-on ----------------------------------------------------------------

TEST_F(StartupTest, AutostartIsEnabledOnceAndRestoredWhenRemoved) {
    const fs::path entry = home_.config_home() / "autostart" / "murmo.desktop";
    const auto start_and_stop = [&](size_t nth_start) {
        Process& murmo = start();
        wait_started(murmo, nth_start);
        stop(murmo);
    };

    start_and_stop(1);
    EXPECT_EQ(count_records(log(), kAutostartEnabled), 1U);
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("Exec="), std::string::npos) << text;
    EXPECT_NE(text.find(fs::canonical(murmo_binary()).string()), std::string::npos) << text;

    start_and_stop(2);
    EXPECT_EQ(count_records(log(), kAutostartEnabled), 1U) << "enabled again though it was on";

    fs::remove(entry);
    start_and_stop(3);
    EXPECT_EQ(count_records(log(), kAutostartEnabled), 2U);
    EXPECT_TRUE(fs::exists(entry));
}

// ---- The log filter ------------------------------------------------------------------

struct FilterCase {
    std::string name;
    std::string filter;
    std::vector<std::string_view> written;
    std::vector<std::string_view> dropped;
};

class LogFilterTest : public StartupTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilterTest, MurmoLogDecidesWhatIsWritten) {
    const FilterCase& param = GetParam();
    Process& murmo = start({{"MURMO_LOG", param.filter}});
    const XWindow main = main_window(murmo);
    ASSERT_NE(main, 0U);
    close_main_and_wait_hidden(main);

    const auto records = log();
    for (std::string_view text : param.written) {
        EXPECT_EQ(count_records(records, text), 1U) << "missing: " << text;
    }
    for (std::string_view text : param.dropped) {
        EXPECT_EQ(count_records(records, text), 0U) << "written: " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, LogFilterTest,
    ::testing::Values(
        // Only the configuration target, down to debug: no directive matches
        // the start-up's own target, so even its warning is dropped.
        FilterCase{
            "OneTarget", "murmo_lib::config=debug", {kConfigNotFound}, {kBanner, kNoTranscription, kStarted}},
        FilterCase{"WarnForAll",
                   "warn",
                   {kConfigNotFound, kNoTranscription},
                   {kBanner, kStarted, kAutostartEnabled}},
        // The longest matching target decides.
        FilterCase{"LongerTargetSwitchesOff",
                   "info,murmo_lib::config=off",
                   {kBanner, kNoTranscription, kStarted},
                   {kConfigNotFound}}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace murmo::test
