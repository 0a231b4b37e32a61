// The tray icon, its menu and the copy of the last transcription, on the test
// desktop. Two ways in: a real notification-area host (trayer) clicked with
// xdotool, for what a user does with the icon; and the test build's own
// commands, run by tests/pages/command-runner.html in "main", for the icon's
// look as GTK holds it and for every menu entry without a host. The
// clipboard is read back with xclip, another X client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/harness.h"
#include "integration/overlay_page.h"

// After gtest and the harness.
#include "integration/xlib.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kQuitting = "Saindo...";
constexpr std::string_view kNothingPending = "Copiar (bandeja): nenhuma transcrição pendente";
constexpr std::string_view kCopied = "Copiado via bandeja ✓";
constexpr Millis kRunTimeout{30000};
constexpr std::string_view kNoTrayHost = "Nenhuma área de notificação encontrada em 5 s";
// Past the program's wait for a notification area to embed the icon.
constexpr Millis kPastEmbedWait{6500};

constexpr std::string_view kIdleTooltip =
    "Murmo \xE2\x80\x94 Ditado por voz\nCtrl+Shift para gravar\n2 toques r\xC3\xA1pidos = m\xC3\xA3os-livres";
constexpr std::string_view kRecordingTooltip = "Murmo \xE2\x80\x94 Gravando\xE2\x80\xA6";
constexpr std::string_view kSmallText = "Olá — mundo… ✓";
// Repeated into a text larger than one X request (256 KiB), so the clipboard
// sends it in INCR steps: "ação " is 7 bytes.
constexpr std::string_view kRepeatedPiece = "ação ";
constexpr int kRepeatTimes = 60000;

// ---- The runner page ------------------------------------------------------------------

json call(std::string_view command, json args = json::object()) {
    return runner_call(command, std::move(args));
}

json value_at(const std::vector<json>& reports, size_t index) {
    return runner_value(reports, index);
}

// ---- Other X clients -------------------------------------------------------------------------

// The program's standard output of `command`, run through the shell.
std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    pclose(pipe);
    return output;
}

std::string clipboard_text(std::string_view target = "UTF8_STRING") {
    return output_of("xclip -selection clipboard -o -t " + std::string(target));
}

bool tool_available(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---- X11 ----------------------------------------------------------------------------------

std::vector<unsigned long> cardinal_property(Display* display, XWindow window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, 0), 0, 1L << 20, 0, AnyPropertyType,
                           &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return values;
}

// The first 32 × 32 image of _NET_WM_ICON as RGBA bytes in hex, the form
// the runner reports the tray's image in.
std::string window_icon_hex(Display* display, XWindow window) {
    const std::vector<unsigned long> icon = cardinal_property(display, window, "_NET_WM_ICON");
    for (size_t at = 0; at + 2 <= icon.size();) {
        const unsigned long width = icon[at];
        const unsigned long height = icon[at + 1];
        if (at + 2 + width * height > icon.size()) {
            break;
        }
        if (width == 32 && height == 32) {
            std::string hex;
            for (unsigned long i = 0; i < width * height; ++i) {
                const unsigned long argb = icon[at + 2 + i];
                char pixel[9];
                std::snprintf(pixel, sizeof pixel, "%02lx%02lx%02lx%02lx", (argb >> 16) & 0xFF,
                              (argb >> 8) & 0xFF, argb & 0xFF, (argb >> 24) & 0xFF);
                hex += pixel;
            }
            return hex;
        }
        at += 2 + width * height;
    }
    return {};
}

void xdotool(const std::string& arguments) {
    ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << "xdotool " << arguments;
}

// ---- Fixture ----------------------------------------------------------------------------

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
    }

    // Starts the test build with the runner in "main", running `calls`, and
    // waits for it to finish them.
    Process& run_calls(const json& calls) { return run_command_runner(guard_, home_, calls, kRunTimeout); }

    std::vector<LogRecord> log() const { return read_log(home_.log_path()); }
    Display* display() const { return display_.get(); }

    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
};

// ---- The icon's look and menu, as GTK holds them ------------------------------------------------

TEST_F(TrayTest, MenuTooltipsAndImagesAreAsBuilt) {
    const json calls = json::array({
        call("test_tray_describe"),
        call("test_tray_recording", {{"recording", true}}),
        call("test_tray_describe"),
        call("test_tray_recording", {{"recording", true}}),
        call("test_tray_describe"),
        call("test_tray_recording", {{"recording", false}}),
        call("test_tray_describe"),
    });
    Process& murmo = run_calls(calls);
    const std::vector<json> reports = read_reports(murmo);

    const json idle = value_at(reports, 0);
    ASSERT_TRUE(idle.is_object());
    EXPECT_EQ(idle["tooltip"], kIdleTooltip);
    const json expected_menu = json::array({
        {{"separator", false}, {"id", "show"}, {"label", "Abrir Murmo"}, {"enabled", true}},
        {{"separator", false},
         {"id", "copy_last"},
         {"label", "Copiar última transcrição"},
         {"enabled", true}},
        {{"separator", false},
         {"id", "paste_last"},
         {"label", "Colar última transcrição"},
         {"enabled", true}},
        {{"separator", false}, {"id", "play"}, {"label", "🎾  Brincar com o Murmo"}, {"enabled", true}},
        {{"separator", false},
         {"id", "check_update"},
         {"label", "🔄  Buscar atualizações"},
         {"enabled", true}},
        {{"separator", true}, {"id", ""}, {"label", ""}, {"enabled", true}},
        {{"separator", false}, {"id", "quit"}, {"label", "Sair"}, {"enabled", true}},
    });
    EXPECT_EQ(idle["menu"], expected_menu);
    // The idle image is the windows' own icon.
    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    const std::string window_icon = window_icon_hex(display(), *main);
    ASSERT_EQ(window_icon.size(), 32U * 32U * 8U) << "no 32 × 32 _NET_WM_ICON on \"main\"";
    EXPECT_EQ(idle["image"]["width"], 32);
    EXPECT_EQ(idle["image"]["height"], 32);
    EXPECT_EQ(idle["image"]["rgba"], window_icon);

    std::string red;
    for (int i = 0; i < 32 * 32; ++i) {
        red += "dc2626ff";
    }
    for (size_t index : {2U, 4U}) {
        const json recording = value_at(reports, index);
        ASSERT_TRUE(recording.is_object());
        EXPECT_EQ(recording["tooltip"], kRecordingTooltip) << index;
        EXPECT_EQ(recording["image"]["width"], 32) << index;
        EXPECT_EQ(recording["image"]["height"], 32) << index;
        EXPECT_EQ(recording["image"]["rgba"], red) << index;
        EXPECT_EQ(recording["menu"], expected_menu) << index;
    }
    EXPECT_EQ(value_at(reports, 6), idle);

    // No notification area runs here: the log says why no icon shows, once.
    EXPECT_TRUE(wait_for_log(home_.log_path(), kNoTrayHost)) << read_file(home_.log_path());
    const auto records = log();
    EXPECT_EQ(count_records(records, kNoTrayHost), 1U);
    EXPECT_EQ(records[*find_record(records, kNoTrayHost)].level, "WARN");
}

// ---- What each entry and the left click do ----------------------------------------------------

TEST_F(TrayTest, EntriesAndLeftClickActOnMainAndTheClipboard) {
    const json visible = call("test_window_visible", {{"label", "main"}});
    const auto menu = [](const char* id) { return call("test_tray_menu", {{"id", id}}); };
    const auto icon = [](const char* button, const char* state) {
        return call("test_tray_icon_event", {{"button", button}, {"state", state}});
    };
    const json calls = json::array({
        visible,                                              // 0
        menu("show"),                                         // 1: hides
        visible,                                              // 2
        menu("show"),                                         // 3: shows
        visible,                                              // 4
        call("plugin:window|minimize", {{"label", "main"}}),  // 5
        visible,                                              // 6: minimized counts as shown
        menu("show"),                                         // 7: so this hides
        visible,                                              // 8
        icon("left", "down"),                                 // 9: not a release
        visible,                                              // 10
        icon("right", "up"),                                  // 11: not the left button
        visible,                                              // 12
        icon("left", "up"),                                   // 13: shows
        visible,                                              // 14
        icon("left", "up"),                                   // 15: hides
        visible,                                              // 16
        menu("check_update"),                                 // 17: shows and focuses
        visible,                                              // 18
        menu("Play"),                                         // 19: ids are exact
        menu("no_such_entry"),                                // 20
        menu("copy_last"),                                    // 21: nothing to copy
        menu("paste_last"),                                   // 22: nothing at all
        call("copy_last_text"),                               // 23
        call("test_set_last_text", {{"text", "primeira"}}),   // 24
        call("copy_last_text"),                               // 25
        call("test_set_last_text", {{"text", kSmallText}}),   // 26
        menu("copy_last"),                                    // 27
        visible,                                              // 28
    });
    Process& murmo = run_calls(calls);
    const std::vector<json> reports = read_reports(murmo);

    const std::vector<std::pair<size_t, bool>> shown = {{0, true},   {2, false},  {4, true},   {6, true},
                                                        {8, false},  {10, false}, {12, false}, {14, true},
                                                        {16, false}, {18, true},  {28, true}};
    for (const auto& [index, expected] : shown) {
        EXPECT_EQ(value_at(reports, index), json(expected)) << "visible after call " << index - 1;
    }
    for (size_t index : {19U, 20U, 21U, 22U, 25U, 27U}) {
        EXPECT_EQ(value_at(reports, index), json(nullptr)) << index;
    }
    const json refused = runner_report(reports, 23);
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""), "Nenhum texto para copiar");

    // The tray's copy came last; it runs off the main thread, so the runner
    // may be done before it.
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == kSmallText; })) << clipboard_text();
    EXPECT_TRUE(wait_for_log(home_.log_path(), kCopied));
    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    EXPECT_TRUE(wait_until([&] { return active_window(display()) == *main; })) << "\"main\" not focused";

    const auto records = log();
    EXPECT_EQ(count_records(records, kNothingPending), 1U);
    EXPECT_EQ(count_records(records, kCopied), 1U);
    EXPECT_EQ(count_records(records, "Falha ao copiar"), 0U);
    EXPECT_EQ(count_records(records, "paste_pending"), 0U);
    EXPECT_TRUE(is_running(murmo));
}

// Clicks in quick succession: a show that comes while the window manager
// still withdraws the window must not leave it lost (unmapped while the
// shell believes it shown), whatever the count.
TEST_F(TrayTest, MainEndsAsTheCountOfQuickTogglesSays) {
    constexpr int kToggles = 100;
    const json visible = call("test_window_visible", {{"label", "main"}});
    json toggles = call("test_tray_menu", {{"id", "show"}});
    toggles["burst"] = kToggles;  // all sent at once, handled one after the other
    json one_toggle = call("test_tray_icon_event", {{"button", "left"}, {"state", "up"}});
    json odd_toggles = toggles;
    odd_toggles["burst"] = kToggles + 1;
    const json calls = json::array({
        visible,      // 0
        toggles,      // 1: an even count
        visible,      // 2: shown
        one_toggle,   // 3
        visible,      // 4: hidden
        one_toggle,   // 5
        visible,      // 6: shown
        odd_toggles,  // 7: an odd count
        visible,      // 8: hidden
    });
    Process& murmo = run_calls(calls);
    const std::vector<json> reports = read_reports(murmo);

    EXPECT_EQ(value_at(reports, 0), json(true));
    EXPECT_EQ(value_at(reports, 2), json(true)) << "lost after " << kToggles << " toggles";
    EXPECT_EQ(value_at(reports, 4), json(false));
    EXPECT_EQ(value_at(reports, 6), json(true)) << "lost after a hide and a show";
    EXPECT_EQ(value_at(reports, 8), json(false));
    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    EXPECT_FALSE(is_viewable(display(), *main));
}

TEST_F(TrayTest, CopyLastTextServesALargeTextToAnotherClient) {
    const json large = {{"$repeat", kRepeatedPiece}, {"times", kRepeatTimes}};
    const json calls = json::array({
        call("test_set_last_text", {{"text", large}}),
        call("copy_last_text"),
    });
    Process& murmo = run_calls(calls);
    const std::vector<json> reports = read_reports(murmo);
    EXPECT_EQ(value_at(reports, 1), json(nullptr));

    std::string expected;
    for (int i = 0; i < kRepeatTimes; ++i) {
        expected += kRepeatedPiece;
    }
    ASSERT_GT(expected.size(), 256U * 1024U);
    const std::string fetched = clipboard_text();
    EXPECT_EQ(fetched.size(), expected.size());
    EXPECT_TRUE(fetched == expected) << "the text arrived changed";
    // Every form of text is offered.
    const std::string targets = clipboard_text("TARGETS");
    for (const char* target : {"UTF8_STRING", "STRING", "TEXT", "TARGETS"}) {
        EXPECT_NE(targets.find(target), std::string::npos) << target << " not in\n" << targets;
    }
    // Served by the program while it runs on; reading does not use it up.
    EXPECT_EQ(clipboard_text().size(), expected.size());
    EXPECT_TRUE(is_running(murmo));
}

// ---- Quitting with a clipboard manager -----------------------------------------------------------

XWindow selection_owner(Display* display, const char* selection) {
    return XGetSelectionOwner(display, XInternAtom(display, selection, 0));
}

// Without a hand-over, what Murmo put on the clipboard would go with it.
// Xfce's settings daemon is the clipboard manager that Debian ships with
// the freedesktop convention (the history tools parcellite, diodon, copyq
// and clipit do not take over the clipboard of a program that ends).
TEST_F(TrayTest, TheClipboardSurvivesQuitWithAClipboardManagerRunning) {
    ASSERT_TRUE(tool_available("xfsettingsd")) << "the clipboard manager xfsettingsd is not installed";
    guard_.add(launch(home_, {}, "/usr/bin/xfsettingsd", {"--no-daemon", "--disable-wm-check"}));
    ASSERT_TRUE(
        wait_until([&] { return selection_owner(display(), "CLIPBOARD_MANAGER") != 0; }, kStartTimeout))
        << "the clipboard manager did not come up";

    const json calls = json::array({
        call("test_set_last_text", {{"text", kSmallText}}),
        call("copy_last_text"),
        call("test_tray_menu", {{"id", "quit"}}),
    });
    Process& murmo = guard_.add(launch(home_, {command_runner_page(calls)}, murmo_test_pages_binary()));
    const auto status = wait_exit(murmo, kRunTimeout);
    ASSERT_TRUE(status) << "\"Sair\" did not end the program";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    const std::vector<json> reports = read_reports(murmo);
    EXPECT_EQ(value_at(reports, 1), json(nullptr));
    const auto records = log();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, kQuitting);

    // Served by the manager now.
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == kSmallText; }))
        << "clipboard after the end: \"" << clipboard_text() << "\"";
    const XWindow owner = selection_owner(display(), "CLIPBOARD");
    ASSERT_NE(owner, 0U);
    EXPECT_FALSE(window_pid(display(), owner) == murmo.pid);
}

// ---- Quitting right after a dictation -------------------------------------------------------------

// A dictation counts its words and announces them before its paste, and
// writes them to "usage.json" after it. "Sair" in between keeps them: here
// the paste target fetches the text late, so the quit comes while the
// paste still waits for it.
class TrayQuitAfterDictation : public SpokenDictationTest {};

TEST_F(TrayQuitAfterDictation, KeepsTheWordsJustAnnounced) {
    ASSERT_NO_FATAL_FAILURE(start({"usage:update", "overlay:idle"}));
    const auto target = start_test_window(guard_, home_,
                                          {"--title", "Aplicativo do usuário", "--widget", "entry",
                                           "--late-paste", std::to_string(kRunTimeout.count())});
    ASSERT_TRUE(target);
    target_ = *target;
    ASSERT_TRUE(make_paste_target(display(), runner_, home_, target_)) << read_file(home_.log_path());
    ASSERT_TRUE(activate_window(display(), target_.window));

    dictate();
    ASSERT_TRUE(wait_for_event(*runner_.process, "usage:update", 1, kDictationTimeout))
        << read_file(home_.log_path());
    runner_.send("test_tray_menu", {{"id", "quit"}});

    const auto status = wait_exit(*runner_.process, kRunTimeout);
    ASSERT_TRUE(status) << "\"Sair\" did not end the program";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    const auto records = read_log(home_.log_path());
    EXPECT_EQ(count_records(records, "Auto-paste"), 0u) << "the paste had ended before the quit";
    json announced;
    for (const json& event : recorded_events(*runner_.process)) {
        if (event["event"] == "usage:update") announced = event["payload"];
    }
    const fs::path usage = home_.murmo_dir() / "usage.json";
    ASSERT_TRUE(fs::exists(usage)) << "the words were lost";
    const json stored = json::parse(read_file(usage));
    EXPECT_EQ(stored["words"], announced["words"]);
    EXPECT_EQ(stored["words"], 8) << "the words of \"" << kFinalText << "\"";
}

// ---- A real tray host ------------------------------------------------------------------------

TEST_F(TrayTest, HostShowsTheIconWhoseClicksOpenTheMenuAndWhoseQuitEndsTheProgram) {
    ASSERT_TRUE(tool_available("trayer")) << "the notification-area host trayer is not installed";
    ASSERT_TRUE(tool_available("xdotool")) << "xdotool is not installed";
    guard_.add(launch(home_, {}, "/usr/bin/trayer",
                      {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}));
    Process& murmo = guard_.add(launch(home_));
    const auto launched = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted)) << read_file(murmo.stderr_path);
    const auto main = wait_for_window(display(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_until([&] { return is_viewable(display(), *main); }));

    std::optional<XWindow> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = embedded_tray_icon(display(), murmo.pid)).has_value(); }))
        << "the host did not embed the icon";
    const Rect area = client_rect(display(), *icon);
    const std::string centre =
        std::to_string(area.x + area.width / 2) + " " + std::to_string(area.y + area.height / 2);
    const auto menu_open = [&] { return popup_menu_open(display(), murmo.pid); };

    // A left click hides the shown main window and opens the menu.
    xdotool("mousemove " + centre + " click 1");
    EXPECT_TRUE(wait_until([&] { return !is_viewable(display(), *main); })) << "\"main\" not hidden";
    EXPECT_TRUE(wait_until(menu_open)) << "no menu after a left click";
    xdotool("key Escape");
    ASSERT_TRUE(wait_until([&] { return !menu_open(); }));

    // Again: main comes back, with the menu.
    xdotool("mousemove " + centre + " click 1");
    EXPECT_TRUE(wait_until([&] { return is_viewable(display(), *main); })) << "\"main\" not shown again";
    EXPECT_TRUE(wait_until(menu_open)) << "no menu after the second left click";
    xdotool("key Escape");
    ASSERT_TRUE(wait_until([&] { return !menu_open(); }));

    // With a notification area there is nothing to warn of.
    wait_until([&] { return std::chrono::steady_clock::now() - launched >= kPastEmbedWait; }, kPastEmbedWait);
    EXPECT_EQ(count_records(log(), kNoTrayHost), 0U);

    // A right click opens the menu and leaves main alone; its last entry quits.
    xdotool("mousemove " + centre + " click 3");
    ASSERT_TRUE(wait_until(menu_open)) << "no menu after a right click";
    EXPECT_TRUE(is_viewable(display(), *main));
    xdotool("key Up Return");
    const auto status = wait_exit(murmo);
    ASSERT_TRUE(status) << "\"Sair\" did not end the program";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_wait_status(*status);
    const auto records = log();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, kQuitting);
    EXPECT_EQ(records.back().level, "INFO");
    EXPECT_EQ(records.back().target, "murmo_lib");
}

}  // namespace
}  // namespace murmo::test
