#pragma once
// Runs the real murmo inside the test desktop (scripts/test-desktop.sh) and
// looks at it from outside: its log file, its exit status, and its windows as
// any X client sees them.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Xlib's display, declared here without Xlib.h, whose macros (None, Bool,
// Status) break gtest's headers.
struct _XDisplay;

namespace murmo::test {

using Display = _XDisplay;
using XWindow = unsigned long;  // an X window id

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kStartTimeout{15000};
inline constexpr Millis kEventTimeout{5000};

// What every test looks for: the log line of a finished start and the
// titles of the two windows.
inline constexpr std::string_view kStarted = "Murmo iniciado ✓";
inline constexpr std::string_view kMainTitle = "Murmo";
inline constexpr std::string_view kOverlayTitle = "Murmo Overlay";

// The programs under test, from the environment (MURMO_BINARY,
// MURMO_TEST_PAGES_BINARY) or else the paths the build compiled in.
fs::path murmo_binary();
fs::path murmo_test_pages_binary();
// tests/apps/test_window.cpp, built beside the tests (MURMO_TEST_WINDOW_BINARY
// overrides), and the source tree (MURMO_SOURCE_DIR overrides).
fs::path test_window_binary();
fs::path source_dir();

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, Millis timeout = kEventTimeout);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);

// ---- A fresh profile folder --------------------------------------------------

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
// XDG_RUNTIME_DIR inside it; removed with everything in it at the end.
struct TestHome {
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    fs::path root;

    fs::path murmo_dir() const { return root / ".murmo"; }
    fs::path log_path() const { return murmo_dir() / "ulk.log"; }
    fs::path config_home() const { return root / ".config"; }
    fs::path data_home() const { return root / ".local" / "share"; }
    fs::path cache_home() const { return root / ".cache"; }
    fs::path runtime_dir() const { return root / "run"; }

    // Creates the data folder with mode 0700 when it is missing.
    void make_murmo_dir() const;
    void write_config(std::string_view toml) const;
    // A configuration naming that backend and key.
    void write_backend_config(std::string_view project_url, std::string_view anon_key) const;
    void write_session(std::string_view json) const;
};

// Each regular file under `root` whose bytes hold one of `secrets` (ASCII)
// as UTF-8 or as UTF-16 in either byte order, as "<path>: <encoding>"; a
// secret stored by a web page lands in WebKit's local storage as UTF-16.
std::vector<std::string> files_holding(const fs::path& root, const std::vector<std::string>& secrets);

// ---- The program as a process ----------------------------------------------------

// One change to the inherited environment: a value sets it, none removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct Process {
    pid_t pid = -1;
    fs::path stdout_path;
    fs::path stderr_path;
    std::optional<int> wait_status;  // as waitpid gives it, once ended
};

// Starts `binary` (with `args`) with the test desktop's environment, HOME and the XDG
// folders of `home`, then `changes`. Standard output and error go to files
// in the home's root. The process leads its own process group, so that its
// helper processes are stopped together with it.
std::unique_ptr<Process> launch(const TestHome& home, std::vector<EnvChange> changes = {},
                                const fs::path& binary = murmo_binary(),
                                const std::vector<std::string>& args = {});

// The wait status once the process has ended by itself within `timeout`.
std::optional<int> wait_exit(Process& process, Millis timeout = kEventTimeout);
bool is_running(Process& process);
// SIGTERM to the process group, SIGKILL after a grace period; waits for it.
void stop(Process& process);
std::string describe_wait_status(int status);
// Whether any process of the group `group` is still alive (zombies left to
// init do not count).
bool group_has_live_members(pid_t group);

// Stops what is still running when a test ends, however it ends.
struct ProcessGuard {
    std::vector<std::unique_ptr<Process>> processes;
    ~ProcessGuard();
    Process& add(std::unique_ptr<Process> process);
};

// ---- The log file ------------------------------------------------------------------

struct LogRecord {
    std::string time;
    std::string level;  // trimmed: "INFO", "WARN", ...
    std::string target;
    std::string message;  // continuation lines joined with "\n", their indent removed
};

std::vector<std::string> read_lines(const fs::path& path);
// Physical lines that are neither a record's first line nor a continuation
// (four blanks) count as malformed and are returned in `malformed`.
std::vector<LogRecord> parse_log(const std::vector<std::string>& lines,
                                 std::vector<std::string>* malformed = nullptr);
std::vector<LogRecord> read_log(const fs::path& path);
// Index of the first record whose message begins with `prefix`.
std::optional<size_t> find_record(const std::vector<LogRecord>& records, std::string_view prefix,
                                  size_t from = 0);
size_t count_records(const std::vector<LogRecord>& records, std::string_view prefix);
// Waits until at least `occurrences` records begin with `prefix`.
bool wait_for_log(const fs::path& log, std::string_view prefix, Millis timeout = kStartTimeout,
                  size_t occurrences = 1);

// ---- The test pages' reports ----------------------------------------------------------

// The JSON objects the test pages print to standard error as console lines
// marked "MURMO-TEST", in order; lines that do not parse are passed over.
std::vector<nlohmann::ordered_json> read_reports(const Process& process);

// The test build's "main" page set to tests/pages/command-runner.html with
// `calls` (each {"cmd", "args"} or {"sleep": ms}), as a change for launch().
EnvChange command_runner_page(const nlohmann::ordered_json& calls);
// Whether the runner page has made all its calls.
bool runner_done(const Process& process);

// The test build with the event-recorder page in the overlay window,
// listening to `events`; waits until it listens.
Process& launch_event_recorder(ProcessGuard& guard, const TestHome& home,
                               const std::vector<std::string>& events, std::vector<EnvChange> changes = {});
// The events the recorder has seen so far, in order: {"event", "payload",
// "at" (milliseconds since 1970 by the page's clock)}.
std::vector<nlohmann::ordered_json> recorded_events(const Process& process);
std::vector<std::string> recorded_event_names(const Process& process);

// Waits until the recorder has seen `name` at least `occurrences` times.
bool wait_for_event(const Process& process, std::string_view name, size_t occurrences = 1,
                    Millis timeout = kEventTimeout);
size_t count_of(const std::vector<std::string>& names, std::string_view name);

// ---- The command runner (tests/pages/command-runner.html) -----------------------------

// One entry of the runner's list: an own command or built-in operation.
nlohmann::ordered_json runner_call(std::string_view command,
                                   nlohmann::ordered_json args = nlohmann::ordered_json::object());
// Starts the test build with the runner in "main", running `calls` one after
// the other, and waits until it has run them all.
Process& run_command_runner(ProcessGuard& guard, const TestHome& home, const nlohmann::ordered_json& calls,
                            Millis timeout, std::vector<EnvChange> changes = {});
// The report of the call at `index`; JSON null (and a failure) when missing.
nlohmann::ordered_json runner_report(const std::vector<nlohmann::ordered_json>& reports, size_t index);
// The value the call at `index` answered; a failure when it answered an error.
nlohmann::ordered_json runner_value(const std::vector<nlohmann::ordered_json>& reports, size_t index);
// `text` as one URL query value: all but the unreserved characters percent-encoded.
std::string percent_encoded(std::string_view text);

// ---- Session tokens --------------------------------------------------------------------

// An access token for `subject` that expires in a day: the program's refresh
// thread leaves a session holding it alone. Unsigned, as only the backend checks that.
std::string jwt_expiring_tomorrow(std::string_view subject);

// ---- Calls handed to the running program ---------------------------------------------

// The test build with tests/pages/command-runner.html in one window ("main"
// unless told otherwise): it listens to the events named at launch (their
// arrivals read with recorded_events) and then runs each call that `call`
// hands it, through the real bridge. The other window shows its real page
// unless the launch's changes say otherwise.
struct CommandRunner {
    Process* process = nullptr;
    fs::path calls_path;
    int last_id = 0;

    // Runs `command` with `args` in the runner page and waits for its outcome:
    // {"ok": true, "value": …} or {"ok": false, "error": text}; JSON null,
    // and a test failure, when none came in time.
    nlohmann::ordered_json call(std::string_view command,
                                nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                                Millis timeout = kEventTimeout);
    // Hands the runner `command` without waiting for its outcome (one that
    // ends the program has none); answers the call's id.
    int send(std::string_view command, nlohmann::ordered_json args = nlohmann::ordered_json::object());
    // Like send, and the page too goes on with the calls after it without
    // waiting for its answer.
    int start(std::string_view command, nlohmann::ordered_json args = nlohmann::ordered_json::object());
    // The outcome of the call `id` as reported so far; JSON null while none.
    nlohmann::ordered_json outcome(int id) const;
};
CommandRunner launch_command_runner(ProcessGuard& guard, const TestHome& home,
                                    const std::vector<std::string>& events = {},
                                    std::vector<EnvChange> changes = {}, std::string_view window = "main");

// ---- Other programs --------------------------------------------------------------------

// A new empty file in the temporary folder, named after `stem`.
fs::path temp_path(std::string_view stem);

struct Ran {
    int exit_code = -1;
    std::string output;
};
// Runs `command` with `input` on its standard input and waits for it (not
// for children it leaves behind, as xclip -i does to serve the selection).
Ran run(const std::vector<std::string>& command, std::string_view input = {});
// The clipboard as another program (xclip) reads it; none when it cannot.
std::optional<std::string> clipboard_elsewhere(std::string_view type = "UTF8_STRING");
// Another program (xclip) owns the clipboard with `content` as `type` once
// this returns true.
bool copy_elsewhere(std::string_view content, std::string_view type = "UTF8_STRING");

// ---- What processes cost (for the benchmarks) ---------------------------------------------

// The process and every process it started, transitively.
std::vector<pid_t> process_tree(pid_t root);
// /proc/<pid>/comm without its line feed; empty when the process is gone.
std::string process_name(pid_t pid);
// User plus system CPU time the process has used so far; 0 when it is gone.
double cpu_seconds(pid_t pid);
// The process of this test desktop named `name` (its environment carries the
// desktop's MURMO_TEST_DESKTOP), such as its compositor "xcompmgr".
std::optional<pid_t> desktop_process(std::string_view name);

// ---- The test window (another application) ----------------------------------------------

// Every JSON object of a file written one a line; lines that do not parse
// are passed over.
std::vector<nlohmann::json> read_json_lines(const fs::path& path);
// Starts murmo_test_window with `args` and waits for its window to be shown,
// active, with its widget focused. None when it did not come up.
struct TestWindow {
    Process* process = nullptr;
    XWindow window = 0;
};
std::optional<TestWindow> start_test_window(ProcessGuard& guard, const TestHome& home,
                                            const std::vector<std::string>& args);
// What the window reported so far: its text as last changed ("" before any
// change) and its key events as "name down" / "name up".
std::string test_window_text(const TestWindow& window);
std::vector<std::string> test_window_keys(const TestWindow& window);

// ---- X11 -------------------------------------------------------------------------------

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;
// The desktop's display ($DISPLAY); null when it cannot be opened.
DisplayPtr open_display();

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct FrameExtents {
    long left = 0;
    long right = 0;
    long top = 0;
    long bottom = 0;
};

// Client windows whose _NET_WM_PID is `pid` (any or none when -1) and whose
// title (_NET_WM_NAME, else WM_NAME) is `title`, mapped or not, anywhere in
// the tree below the root (a managed window sits inside its frame).
std::vector<XWindow> find_windows(Display* display, pid_t pid, std::string_view title);
// All windows whose _NET_WM_PID is `pid`, whatever their title.
std::vector<XWindow> windows_of(Display* display, pid_t pid);
// Waits for exactly one such window and returns it.
std::optional<XWindow> wait_for_window(Display* display, pid_t pid, std::string_view title,
                                       Millis timeout = kStartTimeout);

std::optional<pid_t> window_pid(Display* display, XWindow window);
std::string window_title(Display* display, XWindow window);
// The client area in root coordinates.
Rect client_rect(Display* display, XWindow window);
FrameExtents frame_extents(Display* display, XWindow window);
bool is_viewable(Display* display, XWindow window);
bool window_exists(Display* display, XWindow window);
// Atom names of _NET_WM_STATE, e.g. "_NET_WM_STATE_ABOVE".
std::vector<std::string> net_wm_state(Display* display, XWindow window);
bool has_net_wm_state(Display* display, XWindow window, std::string_view state);
// Workspaces: the one shown (the root's _NET_CURRENT_DESKTOP) and the one a
// window is kept on (its _NET_WM_DESKTOP, kAllWorkspaces for every one);
// none when the property is unset.
inline constexpr unsigned long kAllWorkspaces = 0xFFFFFFFF;
std::optional<unsigned long> current_workspace(Display* display);
std::optional<unsigned long> window_workspace(Display* display, XWindow window);
// The decorations flag of _MOTIF_WM_HINTS; none when the hints do not set it.
std::optional<bool> motif_decorations(Display* display, XWindow window);
// Where a real key event comes from: the server's test device, as a
// remote-desktop tool or a person through it types, or the server's own
// keyboard device, as a keyboard on the desk types (Murmo's simulated keys
// go through the test device, so the two behave apart).
enum class KeySource { TestDevice, Keyboard };
// `keysym_name` as X names it ("Control_L").
void send_key(Display* display, std::string_view keysym_name, bool down,
              KeySource source = KeySource::TestDevice);
// The dictation chord, held and let go of as a person does it: Ctrl first,
// then Shift, a moment apart.
inline constexpr Millis kChordKeyGap{30};
void press_chord(Display* display, KeySource source = KeySource::TestDevice);
void release_chord(Display* display, KeySource source = KeySource::TestDevice);
// The input flag of the window's WM_HINTS: whether it asks for the keyboard
// focus; none when the hints do not say.
std::optional<bool> wm_input_hint(Display* display, XWindow window);
// Types `text` (printable ASCII) with real key events through the server's
// test device, Shift held for the characters that need it.
void type_text(Display* display, std::string_view text);
// The rectangles of the window's input shape; none when every pointer event
// passes through it.
std::vector<Rect> input_shape(Display* display, XWindow window);
// The pointer as a person moves it and presses its left button, through the
// server's test device.
void move_pointer(Display* display, int x, int y);
void press_left_button(Display* display, bool down);
// One notch of the pointer's wheel where the pointer is: down scrolls towards
// the end of what lies under it.
void turn_wheel(Display* display, bool down);
// How many times the window's content changed on screen during `duration`:
// the frames that reached the X server, as a compositor sees them.
int count_frames(Display* display, XWindow window, Millis duration);
// Brings `window` to the front through the window manager and waits until
// it is the active window.
bool activate_window(Display* display, XWindow window);
// _NET_ACTIVE_WINDOW of the root, 0 when unset.
XWindow active_window(Display* display);
// Asks the window manager to close the window, as its close button does.
void request_close(Display* display, XWindow window);
// The program's tray icon as a notification-area host (trayer) embedded it.
std::optional<XWindow> embedded_tray_icon(Display* display, pid_t pid);
// Whether a popup menu of the program is shown (the tray's menu).
bool popup_menu_open(Display* display, pid_t pid);

}  // namespace murmo::test
