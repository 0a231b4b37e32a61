// Focus tracking and the text-field test against real windows on the test
// desktop: another application (murmo_test_window) with an entry, a button
// or a read-only text view, a window of this process standing in for
// Murmo's own, the window manager and the accessibility bus.
#include "win_hook/focus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "integration/harness.h"
#include "logging/logging.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmo::test {
namespace {

// Set (to a log file) only in the child that runs without a bus.
constexpr const char* kChildLogVariable = "MURMO_FOCUS_TEST_CHILD_LOG";
// Both prefixes are compared from the first character of a message, so they must repeat the logged
// wording byte for byte, accents and trailing blank included. What follows the prefix is the
// answer a test checks.
constexpr std::string_view kTextFieldLine = "[paste] alvo digitável (UIA): ";
constexpr std::string_view kRestoreLine = "[foco] restore: ";

// Rebuilds the way the log names a window, from the values of the window actually running. The
// handle is written in hexadecimal with its prefix: window 4194307 of pid 812 titled Foco gives
// 'Foco' (pid=812, hwnd=0x400003).
std::string expected_description(const std::string& title, pid_t pid, XWindow window) {
    return fmt::format("'{}' (pid={}, hwnd={:#x})", title, pid, window);
}

// Reads the whole log again on each call and keeps file order, so comparing the result with a
// complete vector checks the number of lines as well as their text. A wrong target or level fails
// the test here, but the message is still returned.
std::vector<std::string> messages_starting(const fs::path& log, std::string_view prefix) {
    std::vector<std::string> found;
    for (const LogRecord& record : read_log(log)) {
        if (record.message.starts_with(prefix)) {
            EXPECT_EQ(record.target, "murmo_lib::win_hook") << record.message;
            EXPECT_EQ(record.level, "INFO") << record.message;
            found.push_back(record.message);
        }
    }
    return found;
}

// A top-level window of this very process, as Murmo's main window or
// overlay would be: it carries our pid.
class OwnWindow {
  public:
    // Uses a connection of its own. The window is requested and flushed, not awaited, so a test
    // must go through make_active() before relying on it. Without a display window_ stays 0 and
    // destroy() has nothing to do.
    OwnWindow() : display_(open_display()) {
        if (!display_) {
            return;
        }
        ::Display* display = display_.get();
        window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 120, 0, 0, 0);
        // Xlib takes the data of a 32-bit property as an array of long, which has 8 bytes on
        // 64-bit Linux. Passing the address of a 4-byte pid_t would make it read past the
        // variable.
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        // The UTF-8 title wins over the Latin-1 one.
        const std::string title = "Janela própria";
        XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        // Differs from the UTF-8 title on purpose: the expected log line says "Janela própria", so
        // reading this property instead would fail the comparison.
        XStoreName(display, window_, "Janela");
        XMapWindow(display, window_);
        XFlush(display);
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
    ~OwnWindow() { destroy(); }

    // The sync waits until the server has carried out the destruction, so the handle is really
    // dead when this returns. Clearing window_ makes the destructor's second call harmless after
    // an explicit one.
    void destroy() {
        if (display_ && window_ != 0) {
            XDestroyWindow(display_.get(), window_);
            XSync(display_.get(), False);
        }
        window_ = 0;
    }
    XWindow window() const { return window_; }

  private:
    // Members are released after the destructor's body, so destroy() still has an open connection
    // to work with.
    DisplayPtr display_;
    XWindow window_ = 0;
};

// The followed focus, the target window and the logger belong to the process, not to the fixture.
// SetUp() therefore puts them in a known state for each test, while the home folder and its log
// file are new each time.
class Focus : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on
        // without a display.
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through scripts/test-desktop.sh";
        logging::init_logging_with({"info", logging::ColourChoice::Never, log_path()});
        // A target stored by an earlier test of the same process would otherwise still be there; 0
        // stands for no target.
        focus_target_window.store(0);
        start_following_focus();
        // A window shown before the listeners are registered announces its
        // focus to nobody.
        ASSERT_TRUE(wait_until([] { return following_focus(); }, kStartTimeout))
            << "the accessibility bus was never reached";
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the logger lets go of the file before home_
        // removes the folder it lies in.
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    }

    fs::path log_path() const { return home_.root / "focus.log"; }

    // A test window, shown, active and known to the accessibility bus.
    TestWindow start_window(const std::string& title, const std::string& widget) {
        const auto started = start_test_window(guard_, home_, {"--title", title, "--widget", widget});
        EXPECT_TRUE(started) << "the test window did not come up";
        // GoogleTest's fatal assertions cannot be used in a function that returns a value. A
        // failure is therefore passed on as an empty TestWindow, and the callers stop when its
        // window is 0.
        if (!started) {
            return {};
        }
        // start_test_window() has already waited through the harness's own connection. This wait
        // is for Murmo's own view of the active window, which is what the code under test goes by.
        EXPECT_TRUE(wait_until([&] { return murmo::active_window() == started->window; }))
            << "the test window did not become active";
        return *started;
    }

    // The X server and the accessibility bus report the focus by separate routes, so an active
    // window may not have a focus record yet. A fatal assertion in here leaves this helper only,
    // not the calling test.
    void wait_for_accessible(const TestWindow& window) {
        const auto pid = static_cast<uint32_t>(window.process->pid);
        ASSERT_TRUE(wait_until([&] { return focused_accessible(pid).has_value(); }, kStartTimeout))
            << "the test window's focused widget never appeared on the accessibility bus";
    }

    // Activation is a request to the window manager, so its effect has to be awaited. A window
    // already in front is not asked for again.
    void make_active(XWindow window) {
        if (murmo::active_window() != window) {
            murmo::activate_window(window);
        }
        ASSERT_TRUE(wait_until([&] { return murmo::active_window() == window; }));
    }

    // The order of these two matters: members are destroyed in reverse, so guard_ stops the
    // processes before home_ deletes the folder holding their output.
    TestHome home_;
    ProcessGuard guard_;
};

// ---- the text-field test ------------------------------------------------------------

struct WidgetCase {
    std::string widget;
    bool text_field;
    std::string word;  // of the log line
};

// Focus already is a GoogleTest fixture, so the parameter comes from WithParamInterface, which
// adds GetParam() without a second Test base.
class FocusTextField : public Focus, public ::testing::WithParamInterface<WidgetCase> {};

TEST_P(FocusTextField, AnswersFromTheFocusedWidget) {
    const WidgetCase& param = GetParam();
    const TestWindow window = start_window("Foco " + param.widget, param.widget);
    ASSERT_NE(window.window, 0U);
    wait_for_accessible(window);

    // Asked exactly once: the log is then compared with a vector of one line, and another call
    // would add a second.
    EXPECT_EQ(focus_is_text_field(), param.text_field);
    EXPECT_EQ(messages_starting(log_path(), kTextFieldLine),
              std::vector<std::string>{std::string(kTextFieldLine) + param.word});
}

// The last argument names each case after its widget, so the names must differ and hold only
// characters GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Widgets, FocusTextField,
                         ::testing::Values(WidgetCase{"entry", true, "sim"},
                                           WidgetCase{"textview", true, "sim"},
                                           WidgetCase{"button", false, "não"},
                                           WidgetCase{"readonly", false, "não"}),
                         [](const auto& test_case) { return test_case.param.widget; });

// The records are kept per application: the answer follows the focus from
// one application to the other and back, without walking either tree.
TEST_F(Focus, AnswersFollowTheFocusFromOneApplicationToAnother) {
    const TestWindow entry = start_window("Foco campo", "entry");
    ASSERT_NE(entry.window, 0U);
    wait_for_accessible(entry);
    const TestWindow button = start_window("Foco botão", "button");
    ASSERT_NE(button.window, 0U);
    wait_for_accessible(button);

    // From the second round on, both applications have already answered once, so these rounds
    // check records that were kept rather than freshly made.
    for (int round = 0; round < 3; ++round) {
        make_active(entry.window);
        // The window can be active before its focus event has come over the bus, hence the
        // polling. The log is not compared in this test, as the number of questions asked varies.
        EXPECT_TRUE(wait_until([] { return focus_is_text_field(); })) << "round " << round;
        make_active(button.window);
        EXPECT_TRUE(wait_until([] { return !focus_is_text_field(); })) << "round " << round;
    }
}

// Debian's Chromium with its accessibility switched on (as a running screen
// reader has it: without, it tells the bus of no focus change), showing a
// local page whose focus sits on the element of the case. A browser's page
// area holding the focus is no text field.
struct PageCase {
    // Serves both as part of the page title and as the name of the test case, so it must be a
    // valid GoogleTest name.
    std::string name;
    std::string body;
    bool text_field;
};

class FocusInBrowser : public Focus, public ::testing::WithParamInterface<PageCase> {};

TEST_P(FocusInBrowser, AnswersFromTheFocusedElementOfThePage) {
    const PageCase& param = GetParam();
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is not installed";
    const fs::path page = home_.root / "page.html";
    write_file(page, "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Pagina " +
                         param.name + "</title></head><body>" + param.body + "</body></html>");
    // The profile folder inside the test home keeps this a browser of its own. With a shared
    // profile Chromium could hand the page to an instance already running and exit, and the pid
    // used below would own no window.
    Process& browser = guard_.add(
        launch(home_, {{"ACCESSIBILITY_ENABLED", "1"}}, "/usr/bin/chromium",
               {"--no-sandbox", "--force-renderer-accessibility", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-quic", "--password-store=basic",
                "--user-data-dir=" + (home_.root / "chromium").string(), "--app=file://" + page.string()}));
    const auto pid = static_cast<uint32_t>(browser.pid);
    ASSERT_TRUE(wait_until([&] { return foreground_window().pid == pid; }, kStartTimeout))
        << "the browser's window did not become active\n"
        << read_file(browser.stderr_path);
    ASSERT_TRUE(wait_until([&] { return focused_accessible(pid).has_value(); }, kStartTimeout))
        << "the page's focused element never appeared on the accessibility bus";
    // The page may still be moving its focus while it loads.
    EXPECT_TRUE(wait_until([&] { return focus_is_text_field() == param.text_field; }, kStartTimeout));
    // The wait only shows that the right answer came up at some moment; asking again checks that
    // it stays.
    EXPECT_EQ(focus_is_text_field(), param.text_field);
}

// The editable element is focused by a script placed after it, when it already exists. The last
// case has nothing that takes focus, so the focus stays with the page area, which must answer
// false.
INSTANTIATE_TEST_SUITE_P(Pages, FocusInBrowser,
                         ::testing::Values(PageCase{"input", "<input id=\"campo\" autofocus>", true},
                                           PageCase{"textarea", "<textarea autofocus></textarea>", true},
                                           PageCase{"editable",
                                                    "<div id=\"e\" contenteditable=\"true\">texto</div>"
                                                    "<script>document.getElementById(\"e\").focus()</script>",
                                                    true},
                                           PageCase{"button", "<button autofocus>Enviar</button>", false},
                                           PageCase{"nothing", "<p>Só texto, nada a focar.</p>", false}),
                         [](const auto& test_case) { return test_case.param.name; });

// The text-field test's own cost, between the focus give-back and the paste
// of every dictation: run by `make bench`, not by the test suite.
TEST_F(Focus, DISABLED_ReportTextFieldTestTime) {
    const TestWindow window = start_window("Foco custo", "entry");
    ASSERT_NE(window.window, 0U);
    wait_for_accessible(window);
    // SetUp() turned logging on; it goes off before the timing so that writing log lines is not
    // part of the figures.
    logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    constexpr int kRounds = 50;
    // Times each round separately, in milliseconds, and prints the median beside the maximum, so
    // one slow round shows up without shifting the typical figure.
    const auto report = [&](const char* what, const auto& step) {
        std::vector<double> costs;
        for (int round = 0; round < kRounds; ++round) {
            const auto started = std::chrono::steady_clock::now();
            step();
            costs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                    .count());
        }
        // Once sorted, index 25 of the 50 costs is the upper of the two middle values, and the
        // last element is the maximum.
        std::sort(costs.begin(), costs.end());
        std::printf("%s: median %.2f ms, max %.2f ms over %d rounds\n", what, costs[costs.size() / 2],
                    costs.back(), kRounds);
    };
    // The check sits inside the timed step, so a wrong answer fails the run instead of passing as
    // a fast one.
    report("text-field test on a GTK entry", [] { EXPECT_TRUE(focus_is_text_field()); });
    const auto pid = static_cast<uint32_t>(window.process->pid);
    report("  of which the accessibility service's answer", [&] { EXPECT_TRUE(focused_accessible(pid)); });
}

// Runs only as the child started below, without a usable bus.
TEST(FocusWithoutAccessibilityBus, AnswersTrue) {
    const char* log = std::getenv(kChildLogVariable);
    // In a normal run of the suite the variable is unset and the process does have a bus, so the
    // test would check the wrong situation.
    if (log == nullptr) {
        GTEST_SKIP() << "runs as a child of Focus.NoAccessibilityBusCountsAsATextField";
    }
    logging::init_logging_with({"info", logging::ColourChoice::Never, fs::path(log)});
    start_following_focus();
    // With no active window the answer would be false for another reason. This makes sure there is
    // one, so that the next answer depends on the missing bus.
    EXPECT_NE(murmo::active_window(), 0U);
    EXPECT_TRUE(focus_is_text_field());
}

// A listening socket that never answers: connecting to it would wait for
// good without a bound.
struct SilentSocket {
    // Binding and listening are enough: the kernel completes a client's connection into the
    // backlog without accept() being called. The client gets connected and then waits for a reply
    // that does not come.
    explicit SilentSocket(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path has to fit into sun_path, which holds 108 bytes on Linux including the
        // terminator.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    // Closing does not remove the socket's file; that goes with the test home, which outlives this
    // object.
    ~SilentSocket() { ::close(fd); }
    int fd = -1;
};

TEST_F(Focus, NoAccessibilityBusCountsAsATextField) {
    // A button: with the bus it answers no (above), so only the missing
    // answer can make this true.
    const TestWindow window = start_window("Foco sem barramento", "button");
    ASSERT_NE(window.window, 0U);
    // Declared outside the loop so that it is still listening while the second child runs.
    const SilentSocket silent(home_.root / "silent-bus");
    struct Case {
        std::string name;
        std::vector<EnvChange> environment;
    };
    // A change without a value makes launch() erase the variable. The first case removes both
    // addresses, while the second leaves the session bus alone and points only the accessibility
    // address at the silent socket.
    const std::vector<Case> cases = {
        {"no bus", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"AT_SPI_BUS_ADDRESS", std::nullopt}}},
        {"a bus that never answers",
         {{"AT_SPI_BUS_ADDRESS", "unix:path=" + (home_.root / "silent-bus").string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path child_log = home_.root / (c.name + ".log");
        std::vector<EnvChange> environment = c.environment;
        environment.push_back({kChildLogVariable, child_log.string()});
        // This process already follows the bus since SetUp(), so the situation needs a fresh one:
        // the same test binary, filtered down to the one test meant for it.
        Process& child = guard_.add(launch(home_, environment, fs::read_symlink("/proc/self/exe"),
                                           {"--gtest_filter=FocusWithoutAccessibilityBus.*"}));
        const auto status = wait_exit(child, kStartTimeout);
        ASSERT_TRUE(status) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << describe_wait_status(*status) << "\n"
            << read_file(child.stdout_path) << read_file(child.stderr_path);
        // Also proves that the child's test really ran: a skipped test, or a filter that matches
        // nothing, ends with exit code 0 too.
        EXPECT_EQ(messages_starting(child_log, kTextFieldLine),
                  std::vector<std::string>{std::string(kTextFieldLine) + "sem resposta"});
    }
}

TEST_F(Focus, NoActiveWindowIsNoTextField) {
    // The window manager may leave the closed window named as active: that
    // counts as none.
    {
        // The inner scope closes the window while it is the active one, which is the state the
        // rest of the test looks at.
        OwnWindow own;
        make_active(own.window());
    }
    ASSERT_TRUE(wait_until([] { return murmo::active_window() == 0; }))
        << describe_window(murmo::active_window());
    EXPECT_EQ(foreground_window().window, 0U);
    EXPECT_FALSE(focus_is_text_field());
    // With no window to judge, the answer comes without a text-field line, unlike a focused
    // button, which logs "não".
    EXPECT_TRUE(messages_starting(log_path(), kTextFieldLine).empty());
}

// ---- tracking the paste target ---------------------------------------------------------

TEST_F(Focus, TrackerRemembersAnotherApplicationAndIgnoresOurOwnWindows) {
    const TestWindow other = start_window("Foco outro", "entry");
    ASSERT_NE(other.window, 0U);
    EXPECT_EQ(foreground_window().pid, static_cast<uint32_t>(other.process->pid));

    track_foreground_window();
    EXPECT_EQ(focus_target_window.load(), other.window);

    OwnWindow own;
    make_active(own.window());
    // Shows that our window really is in front, so the unchanged target below is the tracker's
    // decision and not the result of an activation that did not happen.
    EXPECT_EQ(foreground_window().pid, static_cast<uint32_t>(getpid()));
    track_foreground_window();
    EXPECT_EQ(focus_target_window.load(), other.window) << "our own window replaced the target";
}

TEST_F(Focus, RestoreGivesTheTargetTheFocusBack) {
    const TestWindow other = start_window("Foco restaurar", "entry");
    ASSERT_NE(other.window, 0U);
    restore_focus();  // no target yet: nothing happens
    EXPECT_TRUE(messages_starting(log_path(), kRestoreLine).empty());

    focus_target_window.store(other.window);
    OwnWindow own;
    make_active(own.window());

    restore_focus();
    // Checked without waiting: the target has to be active by the time restore_focus() returns.
    EXPECT_EQ(murmo::active_window(), other.window);
    const std::string target = expected_description("Foco restaurar", other.process->pid, other.window);
    EXPECT_EQ(messages_starting(log_path(), kRestoreLine),
              std::vector<std::string>{"[foco] restore: SetForegroundWindow=1 alvo=" + target});

    restore_focus();  // already in front: nothing is logged
    EXPECT_EQ(messages_starting(log_path(), kRestoreLine).size(), 1U);
}

TEST_F(Focus, RestoreToAClosedWindowFailsQuietly) {
    OwnWindow gone;
    // Copied first, because destroy() sets the window's own handle to 0, and 0 would mean no
    // target at all.
    const XWindow closed = gone.window();
    gone.destroy();
    focus_target_window.store(closed);

    restore_focus();
    // Nothing can be read from a window that is gone, so the line carries an empty title and pid
    // 0; only the handle still tells which target was meant.
    EXPECT_EQ(messages_starting(log_path(), kRestoreLine),
              std::vector<std::string>{
                  fmt::format("[foco] restore: SetForegroundWindow=0 alvo='' (pid=0, hwnd={:#x})", closed)});
}

// ---- the focus line of the log -------------------------------------------------------------

TEST_F(Focus, LogsWhereTheFocusIsAndWhetherItIsOurs) {
    const TestWindow other = start_window("Foco registro", "entry");
    ASSERT_NE(other.window, 0U);
    log_focus_state();
    // The entry's focus sits in a hidden child window: the line names the
    // application window above it.
    const std::string described = expected_description("Foco registro", other.process->pid, other.window);
    const std::string pid = std::to_string(other.process->pid);

    OwnWindow own;
    make_active(own.window());
    log_focus_state();
    const std::string ours = expected_description("Janela própria", getpid(), own.window());

    // The prefix covers all focus lines, including those of a restore, so the comparison also
    // shows that nothing besides the two calls wrote one.
    EXPECT_EQ(messages_starting(log_path(), "[foco] "),
              (std::vector<std::string>{
                  "[foco] foreground=" + described + " | active=" + described + " | focus=" + described +
                      " (pid=" + pid + ", MURMO=false)",
                  "[foco] foreground=" + ours + " | active=" + ours + " | focus=" + ours +
                      " (pid=" + std::to_string(getpid()) + ", MURMO=true)",
              }));
}

TEST_F(Focus, LogsTheFailedQueryWithoutADisplay) {
    const fs::path child_log = home_.root / "child.log";
    Process& child =
        guard_.add(launch(home_, {{"DISPLAY", std::nullopt}, {kChildLogVariable, child_log.string()}},
                          fs::read_symlink("/proc/self/exe"), {"--gtest_filter=FocusWithoutDisplay.*"}));
    const auto status = wait_exit(child, kStartTimeout);
    ASSERT_TRUE(status) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_wait_status(*status) << "\n"
        << read_file(child.stdout_path) << read_file(child.stderr_path);
    // Two of the child's four calls write a focus line; looking up the foreground window and
    // asking for a text field stay silent. The handle 0x1 is the target the child stores itself.
    EXPECT_EQ(messages_starting(child_log, "[foco] "),
              (std::vector<std::string>{"[foco] XGetInputFocus falhou para o display (não definido)",
                                        "[foco] restore: SetForegroundWindow=0 alvo='' (pid=0, hwnd=0x1)"}));
}

// Runs only as the child started above, without a display.
TEST(FocusWithoutDisplay, LogsAndAnswersNothing) {
    const char* log = std::getenv(kChildLogVariable);
    if (log == nullptr) {
        GTEST_SKIP() << "runs as a child of Focus.LogsTheFailedQueryWithoutADisplay";
    }
    logging::init_logging_with({"info", logging::ColourChoice::Never, fs::path(log)});
    log_focus_state();
    EXPECT_EQ(foreground_window().window, 0U);
    EXPECT_FALSE(focus_is_text_field());
    // A target other than 0 takes restore_focus() past its early return, so that it has to fail
    // for lack of a display.
    focus_target_window.store(1);
    restore_focus();
}

}  // namespace
}  // namespace murmo::test
