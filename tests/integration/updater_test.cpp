// Updates end to end on the test desktop: the test build takes its release
// manifest URL and public key from the test (the fake backend's release
// storage on a loopback port, a key pair made by Debian's minisign), a real
// notification-area host (trayer) carries the tray's check entry, and a
// stand-in pkexec, first in PATH, receives what murmo-update hands on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "unit/updater/minisign_peer.h"

// After gtest and the harness.
#include "integration/xlib.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;
using murmo::testing::FakeBackend;
using murmo::testing::MinisignPeer;
using murmo::testing::to_base64;

// Begins and ends with a slash because it is joined both ways: with a file name behind it for
// backend_.url(), and behind "GET " for the keys of the backend's overrides.
constexpr std::string_view kReleasesPath = "/storage/v1/object/public/releases/";
// One comma-separated string, since the runner takes it as the value of its "listen" step. The
// tests compare the whole list of recorded events, so an event dropped from here would no longer
// be noticed when it is sent by mistake.
constexpr std::string_view kUpdateEvents = "update:available,update:none,update:error,update:downloading";
constexpr Millis kCheckTimeout{30000};
// The start-up check waits 10 s after the set-up step.
constexpr Millis kBootCheckTimeout{40000};

// These texts are matched against Murmo's log, so they must follow its Portuguese wording to the
// letter. The version in them is the one the tests publish as newer.
constexpr std::string_view kFound = "update: versão 0.1.17 disponível";
constexpr std::string_view kLatest = "update: já estamos na versão mais recente";
constexpr std::string_view kDownloading = "update: baixando versão 0.1.17";
constexpr std::string_view kDownloaded = "update: download concluído, instalando";

// The calls travel inside the page's query string, so the JSON is percent-encoded; its quotes,
// braces and any "&" would otherwise break the URL.
std::string runner_page(const json& calls) {
    return "command-runner.html?calls=" + percent_encoded(calls.dump());
}

json call(std::string_view command, json args = json::object()) {
    return json{{"cmd", command}, {"args", std::move(args)}};
}

// The runner's report of its call number `index`, or null.
json call_report(const Process& process, int index) {
    // Indexes count every step handed to the runner. launch_runner() puts its "listen" step at 0,
    // so a test's own first call is number 1. The first match wins, which matters when two
    // processes write to the same output. The defaults "" and -1 make reports without these keys
    // fall through.
    for (const json& report : read_reports(process)) {
        if (report.value("step", "") == "call" && report.value("index", -1) == index) return report;
    }
    // Becomes a JSON null, which callers tell from a report with is_object().
    return nullptr;
}

// std::system() returns a wait status, not an exit code. Zero means that the shell ran and the
// command ended with 0; a failed start, a signal or another exit code all give false.
bool shell_ok(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A real Debian package, small, as dpkg-deb builds it.
std::string build_debian_package(const fs::path& folder, std::string_view version) {
    // The tree is built inside the folder given, which for publish() is the folder the backend
    // serves. It is removed again below, while built.deb stays and is overwritten by the next
    // build.
    const fs::path tree = folder / "tree";
    write_file(tree / "DEBIAN" / "control", "Package: murmo-release-test\nVersion: " + std::string(version) +
                                                "\nArchitecture: all\nMaintainer: Test <test@murmo.dev>\n"
                                                "Description: a release for the updater's tests\n");
    write_file(tree / "usr" / "share" / "doc" / "murmo-release-test" / "README", std::string(200'000, 'r'));
    const fs::path package = folder / "built.deb";
    // --root-owner-group records root as the owner of the packed files without the test running as
    // root. EXPECT is used because ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(shell_ok("dpkg-deb --root-owner-group --build '" + tree.string() + "' '" + package.string() +
                         "' >/dev/null"));
    fs::remove_all(tree);
    return read_file(package);
}

// For processes the test did not launch itself and so cannot wait for through a Process. A zombie
// counts as ended, although kill(pid, 0) would still find it.
bool pid_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ")" is the one that closes it. In "4242 (murmo) S 1" that is position 11, and the state
    // letter follows at 13. Empty text has no ")" and counts as ended.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// "command -v" searches the PATH of the test process, not the one environment() builds for Murmo.
bool tool_available(const char* name) {
    return shell_ok(std::string("command -v ") + name + " >/dev/null 2>&1");
}

// Each test gets a home, a key pair and a backend of its own. The order of the members matters:
// bin_, reports_ and temp_ are built from home_.root, so home_ must come first. Being first, it is
// also destroyed last, after guard_ and the processes it holds.
class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        // A fatal failure here makes gtest skip the test body, so the tests can use display()
        // without checking it.
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
        // The backend serves the very folder the peer signs in, so a file written to
        // peer_.folder() is published at once under kReleasesPath.
        backend_.configure({{"releases_dir", peer_.folder().string()}});
        fs::create_directories(bin_);
        fs::create_directories(reports_);
        fs::create_directories(temp_);
        // Murmo and murmo-update find this link under the name "pkexec" because environment() puts
        // bin_ first in PATH. The test's own PATH is left as it is.
        fs::create_symlink(murmo_test_pages_binary().parent_path() / "murmo_test_stand_in_pkexec",
                           bin_ / "pkexec");
    }

    // Publishes `version` with a package signed by the test's key; with
    // `tampered` the file served differs from the one signed.
    void publish(std::string_view version, bool tampered = false) {
        // The package is written and signed before any tampering, so the signature in the manifest
        // belongs to the good file in both cases.
        const std::string package = build_debian_package(peer_.folder(), version);
        const std::string name = "Murmo-" + std::string(version) + ".deb";
        write_file(peer_.folder() / name, package);
        const std::string signature = to_base64(peer_.sign(peer_.folder() / name));
        if (tampered) {
            std::string changed = package;
            // Flips one bit near the end. The size and the start of the file stay the same, so the
            // difference shows up when the signature is checked and not as a short download.
            changed[changed.size() - 10] ^= 0x01;
            write_file(peer_.folder() / name, changed);
        }
        // Keeps the bytes that were signed, for comparing with what reaches the package tool.
        published_ = package;
        // The version carries a leading "v", yet the events and the log are expected to say plain
        // "0.1.17", so this also covers the stripping. The Windows entry has a useless URL and
        // signature: picking it by mistake would make the installation fail.
        const json manifest = {
            {"version", "v" + std::string(version)},
            {"notes", "Novidades da versão"},
            {"pub_date", "2026-11-01T12:00:00Z"},
            {"platforms",
             {{"windows-x86_64-nsis", {{"url", "https://releases.example/setup.exe"}, {"signature", "x"}}},
              {"linux-x86_64",
               {{"url", backend_.url(std::string(kReleasesPath) + name)}, {"signature", signature}}}}}};
        write_file(peer_.folder() / "latest.json", manifest.dump());
        // Drops the overrides left by publish_no_content() or a test, which would otherwise still
        // answer in place of the new files. A test that wants an override together with a release
        // must therefore set it after publish().
        backend_.configure({{"overrides", json::object()}});
    }

    void publish_no_content() {
        // The override answers before the files do, so a manifest published earlier may stay in
        // the folder. Its key is the method, a space and the path.
        backend_.configure(
            {{"overrides", {{"GET " + std::string(kReleasesPath) + "latest.json", {{"status", 204}}}}}});
    }

    std::vector<EnvChange> environment(std::vector<EnvChange> more = {}) const {
        const char* path = std::getenv("PATH");
        std::vector<EnvChange> changes = {
            {"MURMO_TEST_RELEASE_MANIFEST_URL", backend_.url(std::string(kReleasesPath) + "latest.json")},
            {"MURMO_TEST_UPDATER_PUBKEY", peer_.public_key_setting()},
            {"PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"TMPDIR", temp_.string()},
            {"MURMO_TEST_PKEXEC_REPORT", reports_.string()},
            {"MURMO_LOG", "info,murmo_updater=debug"},
        };
        // The extra changes come last, behind the common ones.
        changes.insert(changes.end(), more.begin(), more.end());
        return changes;
    }

    // The test build with the runner in "main": it listens to the update
    // events, then makes `calls`.
    Process& launch_runner(json calls, const fs::path& binary = murmo_test_pages_binary()) {
        // Listening is the first step, so that an event sent during the first call is already
        // recorded. With one call given, the steps are listen (0) and that call (1).
        json all = json::array({{{"listen", kUpdateEvents}}});
        for (json& each : calls) all.push_back(std::move(each));
        return guard_.add(launch(home_, environment({{"MURMO_TEST_MAIN_PAGE", runner_page(all)}}), binary));
    }

    json wait_for_call(const Process& process, int index, Millis timeout = kCheckTimeout) {
        json report;
        // The condition stores each attempt in `report`, so the value returned is the one that
        // ended the wait. On a timeout it is null, and callers must check is_object() before
        // reading fields.
        wait_until([&] { return (report = call_report(process, index)).is_object(); }, timeout);
        return report;
    }

    // Every process started with home_ adds to the same log file, so counts taken from it run over
    // all launches of a test, not just the latest.
    std::vector<LogRecord> log() const { return read_log(home_.log_path()); }
    std::string log_text() const { return read_file(home_.log_path()); }

    // Lists everything in temp_ and not just folders with the updater's name, so an empty result
    // means that nothing at all was left behind.
    std::vector<fs::path> updater_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp_)) found.push_back(entry.path());
        return found;
    }

    Display* display() const { return display_.get(); }

    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
    MinisignPeer peer_;
    FakeBackend backend_{source_dir()};
    fs::path bin_ = home_.root / "bin";
    fs::path reports_ = home_.root / "pkexec-report";
    fs::path temp_ = home_.root / "tmp";
    std::string published_;
};

// ---- The check ------------------------------------------------------------------------------------

// Picks "🔄  Buscar atualizações" in the tray's menu as a user does: a right
// click on the icon, then the keyboard from the bottom ("Sair", the check).
void pick_check_entry(Display* display, pid_t pid) {
    // The ASSERTs in this function end it alone and not the calling test. The test then goes on to
    // wait for the event, which fails too if the entry was not picked.
    std::optional<XWindow> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = embedded_tray_icon(display, pid)).has_value(); }))
        << "the host did not embed the icon";
    // xdotool takes screen coordinates, so half the size is added to the corner: an icon at x 1000
    // and 24 wide is clicked at 1012.
    const Rect area = client_rect(display, *icon);
    const std::string centre =
        std::to_string(area.x + area.width / 2) + " " + std::to_string(area.y + area.height / 2);
    ASSERT_TRUE(shell_ok("xdotool mousemove " + centre + " click 3"));
    // The keys go to whatever has the keyboard, so they may be sent only once the menu is open.
    ASSERT_TRUE(wait_until([&] { return popup_menu_open(display, pid); })) << "no menu";
    // The first Up goes to the last entry, the second to the one above it. A new entry at the
    // bottom of the menu changes the number of presses needed.
    ASSERT_TRUE(shell_ok("xdotool key Up Up Return"));
    ASSERT_TRUE(wait_until([&] { return !popup_menu_open(display, pid); }));
}

TEST_F(UpdaterTest, ANewerReleaseIsAnnouncedFromTheTrayEntryAndAtStart) {
    ASSERT_TRUE(tool_available("trayer") && tool_available("xdotool"));
    publish("0.1.17");
    // The host is started before Murmo so that it is there to take the icon in. The width type
    // "request" lets the bar be as wide as its icons ask for.
    guard_.add(launch(home_, {}, "/usr/bin/trayer",
                      {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}));
    // Only records events and calls no command, so the first check can come from nothing but the
    // click on the tray entry.
    Process& murmo = launch_event_recorder(guard_, home_, {"update:available", "update:none", "update:error"},
                                           environment());
    ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted)) << read_file(murmo.stderr_path);
    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    // Hidden first: the entry brings it back.
    request_close(display(), *main);
    ASSERT_TRUE(wait_until([&] { return !is_viewable(display(), *main); }));

    pick_check_entry(display(), murmo.pid);
    ASSERT_TRUE(wait_for_event(murmo, "update:available", 1, kCheckTimeout)) << log_text();
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), *main); }))
        << "\"main\" not shown by the entry";
    // The start-up check, 10 s after the start, finds it again.
    ASSERT_TRUE(wait_for_event(murmo, "update:available", 2, kBootCheckTimeout)) << log_text();
    // Both events must be alike. The recorder also listens for "update:none" and "update:error",
    // so a check with another outcome fails here.
    for (const json& event : recorded_events(murmo)) {
        EXPECT_EQ(event["event"], "update:available");
        EXPECT_EQ(event["payload"], (json{{"version", "0.1.17"}, {"notes", "Novidades da versão"}}));
    }
    const auto records = log();
    EXPECT_EQ(count_records(records, kFound), 2U);
    for (const LogRecord& record : records) {
        if (record.message == kFound) {
            EXPECT_EQ(record.level, "INFO");
            EXPECT_EQ(record.target, "murmo_lib::updater");
        }
    }
    // The test build records no kind: only the plain key is tried.
    EXPECT_EQ(count_records(records, "Searching for updater target 'linux-x86_64' in release data"), 2U);
    EXPECT_EQ(count_records(records, "Searching for updater target 'linux-x86_64-deb'"), 0U);
    EXPECT_TRUE(is_running(murmo));
}

TEST_F(UpdaterTest, NoContentAndEqualVersionsAnnounceNothing) {
    // Sends the entry's id through a test command, so this test needs neither a notification-area
    // host nor xdotool.
    const json pick_check = call("test_tray_menu", {{"id", "check_update"}});
    // 204: the manual check says so; nothing else.
    publish_no_content();
    Process& first = launch_runner(json::array({pick_check}));
    ASSERT_TRUE(wait_for_event(first, "update:none", 1, kCheckTimeout)) << log_text();
    // Must come before the start-up check is due, or that check would add a line of its own and
    // upset the counts below.
    stop(first);
    EXPECT_EQ(recorded_event_names(first), std::vector<std::string>{"update:none"});

    // The same version: the manual check says so, the start-up check only logs.
    publish("0.1.16");
    Process& second = launch_runner(json::array({pick_check}));
    ASSERT_TRUE(wait_for_event(second, "update:none", 1, kCheckTimeout)) << log_text();
    // Waits for the third line in the shared log: one from the first run's manual check, one from
    // the second run's manual check and one from its start-up check.
    ASSERT_TRUE(wait_for_log(home_.log_path(), kLatest, kBootCheckTimeout, 3)) << log_text();
    EXPECT_EQ(recorded_event_names(second), std::vector<std::string>{"update:none"});
    // Counts every message of the updater over both runs. Three is the same number as above, so
    // nothing else was logged, such as a found version or an error.
    EXPECT_EQ(count_records(log(), "update:"), 3U) << log_text();
}

TEST_F(UpdaterTest, AFailedCheckIsAnErrorOnlyWhenAsked) {
    // No release is published here: the override alone answers the request for the manifest.
    backend_.configure(
        {{"overrides", {{"GET " + std::string(kReleasesPath) + "latest.json", {{"status", 503}}}}}});
    Process& murmo = launch_runner(json::array({call("test_tray_menu", {{"id", "check_update"}})}));
    ASSERT_TRUE(wait_for_event(murmo, "update:error", 1, kCheckTimeout)) << log_text();
    const auto events = recorded_events(murmo);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["payload"], "Could not fetch a valid release JSON from the remote");
    // The second such line is the start-up check's; the first came from the manual check. Waiting
    // for it makes the next expectation meaningful: two checks failed, but one event was sent.
    ASSERT_TRUE(
        wait_for_log(home_.log_path(),
                     "update: checagem falhou (Could not fetch a valid release JSON from the remote) — "
                     "seguindo normal",
                     kBootCheckTimeout, 2));
    EXPECT_EQ(recorded_event_names(murmo), std::vector<std::string>{"update:error"});
    EXPECT_EQ(count_records(log(), "update endpoint did not respond with a successful status code"), 2U);
}

// ---- The installation --------------------------------------------------------------------------------

TEST_F(UpdaterTest, ATamperedPackageIsRefusedAndMurmoRunsOn) {
    publish("0.1.17", /*tampered=*/true);
    Process& murmo = launch_runner(json::array({call("install_update")}));
    const json report = wait_for_call(murmo, 1);
    ASSERT_TRUE(report.is_object()) << log_text();
    // The default is the opposite of what is expected, so a report without "ok" fails instead of
    // passing unnoticed.
    EXPECT_EQ(report.value("ok", true), false);
    EXPECT_EQ(report.value("error", ""), "The signature verification failed");
    EXPECT_EQ(recorded_event_names(murmo), std::vector<std::string>{"update:downloading"});
    const auto records = log();
    const auto downloading = find_record(records, kDownloading);
    ASSERT_TRUE(downloading);
    // Searched from the downloading record onwards, which also proves the order. The download ran
    // to its end, so the refusal came from the signature and not from a broken transfer.
    EXPECT_TRUE(find_record(records, kDownloaded, *downloading));
    EXPECT_TRUE(updater_folders().empty()) << "a folder was written";
    EXPECT_FALSE(fs::exists(reports_ / "report.json")) << "the package tool was started";
    EXPECT_TRUE(is_running(murmo));
    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    EXPECT_TRUE(is_viewable(display(), *main));
}

TEST_F(UpdaterTest, WithoutANewerReleaseNothingIsDownloaded) {
    publish("0.1.16");
    Process& murmo = launch_runner(json::array({call("install_update")}));
    const json report = wait_for_call(murmo, 1);
    ASSERT_TRUE(report.is_object()) << log_text();
    EXPECT_EQ(report.value("error", ""), "Nenhuma atualização disponível");
    EXPECT_TRUE(recorded_event_names(murmo).empty());
    // Leaves out the version, so a download of any version would be found.
    EXPECT_FALSE(find_record(log(), "update: baixando"));
}

TEST_F(UpdaterTest, AGoodPackageReachesThePackageToolAndMurmoStartsAgain) {
    publish("0.1.17");
    Process& murmo = launch_runner(json::array({call("install_update")}));

    // Murmo hands over and ends with exit code 0, its call unanswered.
    const auto status = wait_exit(murmo, kCheckTimeout);
    ASSERT_TRUE(status) << "Murmo did not end\n" << log_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    EXPECT_FALSE(call_report(murmo, 1).is_object());
    EXPECT_EQ(recorded_event_names(murmo), std::vector<std::string>{"update:downloading"});

    // The package tool got the package as one argument, through murmo-update.
    ASSERT_TRUE(wait_until([&] { return fs::exists(reports_ / "report.json"); }, kCheckTimeout));
    const json report = json::parse(read_file(reports_ / "report.json"));
    // The first argument is the program's own name, so the four that follow are the command pkexec
    // is asked to run.
    ASSERT_EQ(report["args"].size(), 5U) << report.dump();
    EXPECT_EQ(report["args"][1], "/usr/bin/apt-get");
    EXPECT_EQ(report["args"][2], "install");
    EXPECT_EQ(report["args"][3], "--yes");
    const fs::path package = report["args"][4].get<std::string>();
    // The package lies two levels down, as in
    // tmp/Murmo-0.1.17-updater-a1B2c3/Murmo-0.1.17-installer.deb, where the last six characters
    // differ from run to run.
    EXPECT_EQ(package.parent_path().parent_path(), temp_);
    EXPECT_TRUE(std::regex_match(package.parent_path().filename().string(),
                                 std::regex("Murmo-0\\.1\\.17-updater-[A-Za-z0-9]{6}")))
        << package;
    EXPECT_EQ(package.filename(), "Murmo-0.1.17-installer.deb");
    // Octal literals: the report must hold the plain numbers 448 and 384. Only the owner may enter
    // the folder or read the package.
    EXPECT_EQ(report["folder_mode"], 0700);
    EXPECT_EQ(report["file_mode"], 0600);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary packages.
    EXPECT_TRUE(read_file(reports_ / "package.deb") == published_) << "the package arrived changed";
    // Just the three standard streams: no file, socket or display connection of Murmo's may leak
    // into the package tool.
    EXPECT_EQ(report["descriptors"], json::array({0, 1, 2}));
    EXPECT_EQ(fs::path(report["parent"].get<std::string>()).filename(), "murmo-update");

    // Once the package tool is done, the package and its folder go, and
    // Murmo comes back (here finding nothing newer, so that it stays).
    publish_no_content();
    EXPECT_TRUE(fs::exists(package));
    write_file(reports_ / "go", "");
    EXPECT_TRUE(wait_until([&] { return updater_folders().empty(); }, kCheckTimeout)) << package;
    ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted, kStartTimeout, 2)) << log_text();
    std::vector<XWindow> mains;
    // The new process was started by murmo-update and its pid is not known yet, so -1 looks for
    // the window in any process. The pid is then read from the window.
    ASSERT_TRUE(wait_until([&] { return !(mains = find_windows(display(), -1, kMainTitle)).empty(); }));
    const std::optional<pid_t> restarted = window_pid(display(), mains.front());
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, murmo.pid);
    // The same runner ran again in the new process, whose output joins the old one's.
    EXPECT_TRUE(wait_until([&] {
        // The first process left call 1 unanswered, so the report found under that number can only
        // be the new one's.
        const json again = call_report(murmo, 1);
        return again.is_object() && again.value("error", "") == "Nenhuma atualização disponível";
    }));
    // This process was not started through guard_, so the test has to end it itself and wait until
    // it is gone.
    kill(*restarted, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !pid_alive(*restarted); }, kStartTimeout));
}

TEST_F(UpdaterTest, WithoutTheHelperTheTrayAndMainWindowComeBackWithTheError) {
    ASSERT_TRUE(tool_available("trayer"));
    publish("0.1.17");
    // A copy of the program with no murmo-update beside it.
    const fs::path lonely = home_.root / "alone" / "murmo_test_pages";
    fs::create_directories(lonely.parent_path());
    // Copies the one file into a folder of its own, so a search beside the program finds no
    // helper.
    fs::copy_file(murmo_test_pages_binary(), lonely);
    guard_.add(launch(home_, {}, "/usr/bin/trayer",
                      {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}));
    Process& again = launch_runner(json::array({call("install_update")}), lonely);
    const json report = wait_for_call(again, 1);
    ASSERT_TRUE(report.is_object()) << log_text();
    // The system's text for ENOENT, passed on to the page as it is.
    EXPECT_EQ(report.value("error", ""), "No such file or directory");
    EXPECT_TRUE(is_running(again));
    const auto main = wait_for_window(display(), again.pid, kMainTitle);
    ASSERT_TRUE(main);
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), *main); }));
    // The icon is looked for in the host again and not just in Murmo's state, so it must really
    // have been embedded anew. The windows below and above are likewise checked on the display.
    EXPECT_TRUE(wait_until([&] { return embedded_tray_icon(display(), again.pid).has_value(); }))
        << "the tray icon did not come back";
    const auto overlay = wait_for_window(display(), again.pid, kOverlayTitle);
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), *overlay); }));
    // The package was written (it verified), but once it could not be handed
    // on it went again.
    EXPECT_TRUE(updater_folders().empty());
    EXPECT_FALSE(fs::exists(reports_ / "report.json"));
}

// A download just above the low-speed limit, which takes minutes: meanwhile
// more presses are refused at once, and the session hand-over, the vocabulary
// and the audio devices answer as usual.
TEST_F(UpdaterTest, ASlowDownloadRunsAloneAndHoldsUpNoOtherCommand) {
    const std::string jwt = jwt_expiring_tomorrow("atualizacao");
    // The backend must know the token and the key before Murmo starts, as the session hand-over
    // and the vocabulary call below use them.
    backend_.configure({{"jwt", jwt}, {"anon_key", "chave-anonima"}});
    home_.write_backend_config(backend_.base_url(), "chave-anonima");
    publish("0.1.17");
    const std::string package_path = std::string(kReleasesPath) + "Murmo-0.1.17.deb";
    // Set after publish(), which clears the overrides. The body is 3,145,728 bytes, sent as 384
    // pieces of 8192, four a second: 32 KiB/s and about 96 s in all, longer than the calls below
    // should need. Its content is no package, which does not matter as the test ends before it is
    // complete.
    backend_.configure({{"overrides",
                         {{"GET " + package_path,
                           {{"status", 200},
                            {"raw_body", std::string(std::size_t{3} << 20, 'p')},
                            {"trickle", {{"bytes", 8192}, {"every_ms", 250}}}}}}}});
    CommandRunner runner = launch_command_runner(guard_, home_, {"update:downloading"}, environment());
    // start() does not wait for the answer and gives back a number to ask for the outcome later;
    // call() waits.
    const int first = runner.start("install_update");
    // Once the request has reached the backend the download is under way, so the presses below
    // meet a running update and not one still checking.
    ASSERT_TRUE(wait_until([&] { return !backend_.requests_to("GET", package_path).empty(); }, kCheckTimeout))
        << log_text();

    for (int press = 0; press < 3; ++press) {
        const json again = runner.call("install_update", json::object(), kCheckTimeout);
        EXPECT_EQ(again.value("error", ""), "Uma atualização já está em andamento") << again.dump();
    }
    const json handed = runner.call("set_user_jwt", {{"jwt", jwt}, {"refreshToken", "r-1"}}, kCheckTimeout);
    EXPECT_EQ(handed.value("ok", false), true) << handed.dump();
    const json terms = runner.call("list_vocabulary_terms", json::object(), kCheckTimeout);
    EXPECT_EQ(terms.value("value", json()), json::array()) << terms.dump();
    const json devices = runner.call("get_audio_devices", json::object(), kCheckTimeout);
    EXPECT_TRUE(devices.value("value", json()).is_array()) << devices.dump();

    // All of that while the one download still ran.
    EXPECT_TRUE(runner.outcome(first).is_null()) << runner.outcome(first).dump();
    const auto records = log();
    EXPECT_FALSE(find_record(records, kDownloaded)) << "the download ended first";
    // The refused presses must not have got as far as a download of their own, neither in the log
    // nor at the backend.
    EXPECT_EQ(count_records(records, kDownloading), 1U);
    EXPECT_EQ(backend_.requests_to("GET", package_path).size(), 1U);
    EXPECT_EQ(recorded_event_names(*runner.process), std::vector<std::string>{"update:downloading"});
}

// ---- murmo-update on its own ---------------------------------------------------------------------------

TEST_F(UpdaterTest, TheHelperStartsMurmoOnlyOnceItEnded) {
    const fs::path helper = murmo_test_pages_binary().parent_path() / "murmo-update";
    // Stands in for Murmo's program: records that it was started.
    const fs::path started = home_.root / "started";
    const fs::path program = home_.root / "fake-murmo";
    write_file(program, "#!/bin/sh\necho started >" + started.string() + "\n");
    fs::permissions(program, fs::perms::owner_all);
    const fs::path package = home_.root / "pkg" / "Murmo-0.1.17-installer.deb";
    write_file(package, "!<arch>\ndebian-binary");
    write_file(reports_ / "go", "");  // the stand-in ends at once

    // Stands in for the running Murmo.
    Process& old_murmo = guard_.add(launch(home_, {}, "/bin/sleep", {"30"}));
    Process& update = guard_.add(launch(home_, environment(), helper,
                                        {package.string(), program.string(), std::to_string(old_murmo.pid)}));
    ASSERT_TRUE(wait_until([&] { return fs::exists(reports_ / "report.json"); }, kCheckTimeout));
    // The package tool has already been called, so all that still holds the helper back is the old
    // process. Half a second gives a helper that does not wait the time to be caught.
    std::this_thread::sleep_for(Millis(500));
    EXPECT_FALSE(fs::exists(started)) << "started while the old process lived";
    EXPECT_TRUE(is_running(update));

    stop(old_murmo);
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, kCheckTimeout))
        << read_file(update.stderr_path);
    const auto status = wait_exit(update);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    // Not in a folder Murmo writes packages to: the helper leaves it alone.
    EXPECT_TRUE(fs::exists(package));

    // Bad arguments are refused before anything runs.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {package.string(), program.string()},
                                               {"relative.deb", program.string(), "4242"},
                                               {package.string(), program.string(), "not-a-pid"}}) {
        Process& refused = guard_.add(launch(home_, environment(), helper, args));
        const auto refused_status = wait_exit(refused);
        ASSERT_TRUE(refused_status);
        EXPECT_TRUE(WIFEXITED(*refused_status) && WEXITSTATUS(*refused_status) == 2);
    }
}

}  // namespace
}  // namespace murmo::test
