/*
 * Gives the integration tests a throwaway home folder, child processes, and ways to see what those
 * processes write and show. launch() builds the child's environment around the home and sends its
 * output to files there; the readers parse those files from the start on each call, and
 * wait_until() polls them until a condition holds or the time is up. A ProcessGuard owns the
 * processes and stops their process groups when destroyed, so it has to go before the TestHome
 * holding their files. Test pages take their calls from the page address or from a file of lines,
 * and answer with marked reports on stderr. The X11 part inspects and drives windows over a
 * connection the caller passes in.
 */
#include "integration/harness.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. launch() copies the list and changes the copy,
// while run() passes it on as it is.
extern char** environ;

namespace murmo::test {
namespace {

// Pause between two tries of wait_until(), which can therefore overrun its timeout by about this
// much plus the last check.
constexpr Millis kPollInterval{10};
// Compared in full with the device names the X server reports; send_key() throws when no keyboard
// has it.
constexpr std::string_view kServerKeyboardName = "Xvfb keyboard";
// How long stop() lets a process group end by itself after SIGTERM before it sends SIGKILL.
constexpr Millis kStopGrace{3000};
constexpr mode_t kPrivateDir = 0700;
// Between two typed characters, as a quick typist leaves.
constexpr Millis kTypingGap{15};

// A variable set to an empty text counts as unset, so the built-in path is used then as well.
fs::path path_from_env(const char* name, const char* built_in) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
        return value;
    }
    return built_in;
}

// Windows vanish while we look at them; such errors are expected, not fatal.
int ignore_x_error(Display*, XErrorEvent*) {
    // Xlib ignores this value. Its default handler would end the process, whereas here the failed
    // request shows only through the result of the call that made it.
    return 0;
}

// False makes the server create an atom it does not know yet, so a name that nobody has used still
// yields a valid atom.
Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

// The items of a window property, or nothing when it is missing or of another format.
template <typename Item>
std::vector<Item> read_property(Display* display, Window window, const char* name, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::vector<Item> items;
    // The length counts 32-bit units, so at most 65536 * 4 = 262144 bytes are read and a longer
    // property is cut there.
    if (XGetWindowProperty(display, window, atom(display, name), 0, 1L << 16, False, type, &actual_type,
                           &actual_format, &count, &remaining, &data) != Success) {
        return items;
    }
    // Single bytes are matched with format 8 and wider items with format 32; a property of 16-bit
    // items yields nothing.
    constexpr int kFormatBits = sizeof(Item) == 1 ? 8 : 32;
    // A missing property reports the type None. One of another type than asked for reports its
    // real type but no items, so both cases come out empty.
    if (data != nullptr && actual_type != None && actual_format == kFormatBits) {
        // Xlib hands 32-bit items as longs.
        if constexpr (sizeof(Item) == 1) {
            items.assign(data, data + count);
        } else {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            items.assign(longs, longs + count);
        }
    }
    // Xlib may hand out a buffer even when there are no items or the format is wrong, so it is
    // released on its own condition and not in the branch above.
    if (data != nullptr) {
        XFree(data);
    }
    return items;
}

// The first item of a property of 32-bit numbers, or none.
std::optional<unsigned long> first_cardinal(Display* display, Window window, const char* name) {
    const auto items = read_property<unsigned long>(display, window, name, XA_CARDINAL);
    if (items.empty()) {
        return std::nullopt;
    }
    return items.front() & kAllWorkspaces;  // 32 bits, whatever Xlib's long makes of the top one
}

// Every window below `window`, itself included, that `matches`.
void collect_windows(Display* display, Window window, const std::function<bool(Window)>& matches,
                     std::vector<Window>& found) {
    // The window is tested before its children, so a parent comes ahead of its descendants in the
    // result.
    if (matches(window)) {
        found.push_back(window);
    }
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // Fails when the window has vanished since it was listed. Its children are then left out, and
    // what was found before stays.
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
        return;
    }
    // Copied so that Xlib's list can be freed before the recursion, instead of one list staying
    // allocated at each level. With no children the pointer is null and the count 0, which makes
    // an empty vector.
    const std::vector<Window> list(children, children + count);
    if (children != nullptr) {
        XFree(children);
    }
    for (Window child : list) {
        collect_windows(display, child, matches, found);
    }
}

// The log pads its levels to five characters; this turns "WARN " back into "WARN".
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace

fs::path murmo_binary() {
    return path_from_env("MURMO_BINARY", MURMO_BUILT_BINARY);
}

fs::path murmo_test_pages_binary() {
    return path_from_env("MURMO_TEST_PAGES_BINARY", MURMO_BUILT_TEST_PAGES_BINARY);
}

fs::path test_window_binary() {
    return path_from_env("MURMO_TEST_WINDOW_BINARY", MURMO_BUILT_TEST_WINDOW_BINARY);
}

fs::path source_dir() {
    return path_from_env("MURMO_SOURCE_DIR", MURMO_SOURCE_DIR);
}

// Parsing without exceptions turns a bad line into a value that is no object, so other output
// mixed into the file is skipped instead of ending the test. An unfinished last line is held back
// by read_lines().
std::vector<nlohmann::json> read_json_lines(const fs::path& path) {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : read_lines(path)) {
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object()) {
            objects.push_back(std::move(parsed));
        }
    }
    return objects;
}

std::optional<TestWindow> start_test_window(ProcessGuard& guard, const TestHome& home,
                                            const std::vector<std::string>& args) {
    TestWindow started;
    // The guard owns the process from here on, so it is stopped even when this function gives up.
    // The pointer stays valid while the guard lives.
    started.process = &guard.add(launch(home, {}, test_window_binary(), args));
    const bool ready = wait_until(
        [&] {
            for (const nlohmann::json& line : read_json_lines(started.process->stdout_path)) {
                // The window announces itself with a line carrying its X window id. Until that
                // line is complete, each try reads the file again from the start.
                if (line.contains("ready")) {
                    started.window = line["ready"].get<XWindow>();
                    return true;
                }
            }
            return false;
        },
        kStartTimeout);
    if (!ready) {
        return std::nullopt;
    }
    // Shown is not yet focused: on a loaded machine the window manager may
    // hand over the focus a moment later, and keys sent before go elsewhere.
    const DisplayPtr display = open_display();
    // Asks for the focus explicitly and waits for it, so a returned window is one that can be
    // typed into.
    if (!display || !activate_window(display.get(), started.window)) {
        return std::nullopt;
    }
    return started;
}

// The last report wins, so the result is the most recent text the window has written out. It is
// empty when there has been no report, which looks the same as an emptied field.
std::string test_window_text(const TestWindow& window) {
    std::string text;
    for (const nlohmann::json& line : read_json_lines(window.process->stdout_path)) {
        if (line.contains("text")) {
            text = line["text"].get<std::string>();
        }
    }
    return text;
}

// Keeps presses and releases in the order they were reported: pressing and letting go of Return
// gives "Return down", "Return up".
std::vector<std::string> test_window_keys(const TestWindow& window) {
    std::vector<std::string> keys;
    for (const nlohmann::json& line : read_json_lines(window.process->stdout_path)) {
        if (line.contains("key")) {
            keys.push_back(line["key"].get<std::string>() + (line["press"].get<bool>() ? " down" : " up"));
        }
    }
    return keys;
}

// The condition is checked before the clock, so it is tried at least once even with a timeout of
// zero, and once more after the last sleep. It may run many times and must stand that. The steady
// clock keeps changes of the system time out of it.
bool wait_until(const std::function<bool()>& done, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// A missing or unreadable file gives an empty text, which lets callers poll files that do not
// exist yet. The content is read up to the end and not by size, since files under /proc report a
// size of 0.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces earlier content and creates the folders above the file with default permissions. Where
// a folder has to be private, it must be made before this call.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// ---- TestHome ------------------------------------------------------------------------

TestHome::TestHome() {
    // mkdtemp() writes the chosen name over the X characters, hence the modifiable string. It
    // creates the folder with access for the owner only, and under a name not in use, so tests
    // running at the same time do not share a home.
    std::string pattern = (fs::temp_directory_path() / "murmo-it.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    root = pattern;
    fs::create_directories(config_home());
    fs::create_directories(root / ".local" / "share");
    fs::create_directories(root / ".cache");
    fs::create_directory(runtime_dir());
    // The usual umask would leave the folder readable to others, while the XDG rules require a
    // runtime folder that only its owner can enter.
    chmod(runtime_dir().c_str(), kPrivateDir);
}

TestHome::~TestHome() {
    // The form with an error code does not throw over files it cannot delete, which would end the
    // program if it happened in a destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// Private, as Murmo itself creates it: a looser folder is mended (and
// logged) at start, which only the tests of that mending want.
void TestHome::make_murmo_dir() const {
    fs::create_directories(murmo_dir());
    // Done also when the folder already exists, so the mode is right whichever of the writers
    // below came first.
    chmod(murmo_dir().c_str(), kPrivateDir);
}

// The folder is made first, with its private mode; left to write_file() it would be created with
// default permissions.
void TestHome::write_config(std::string_view toml) const {
    make_murmo_dir();
    write_file(murmo_dir() / "config.toml", toml);
}

// The values go between TOML quotes as they are, without escaping, so they must hold no quote,
// backslash or line break.
void TestHome::write_backend_config(std::string_view project_url, std::string_view anon_key) const {
    write_config("[supabase]\nproject_url = \"" + std::string(project_url) + "\"\nanon_key = \"" +
                 std::string(anon_key) + "\"\n");
}

void TestHome::write_session(std::string_view json) const {
    make_murmo_dir();
    write_file(murmo_dir() / "session.json", json);
}

// Searches the regular files below a folder for each secret in three encodings. A file is reported
// once, with the first encoding that matched, as in "path: UTF-16LE". Secrets must not be empty,
// since an empty text is found in any file.
std::vector<std::string> files_holding(const fs::path& root, const std::vector<std::string>& secrets) {
    // Works for ASCII only, where a UTF-16 unit is the character and a zero byte: "ab" becomes a,
    // 0, b, 0 in little-endian order and 0, a, 0, b in big-endian order.
    const auto utf16 = [](std::string_view ascii, bool little_endian) {
        std::string wide;
        for (const char c : ascii) {
            wide += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
        }
        return wide;
    };
    std::vector<std::pair<std::string, std::string>> needles;  // {encoding, bytes}
    for (const std::string& secret : secrets) {
        needles.emplace_back("UTF-8", secret);
        needles.emplace_back("UTF-16LE", utf16(secret, true));
        needles.emplace_back("UTF-16BE", utf16(secret, false));
    }
    std::vector<std::string> found;
    std::error_code error;
    // The calls with an error code keep a folder or file that vanishes during the walk from
    // throwing.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::string content = read_file(it->path());
        for (const auto& [encoding, bytes] : needles) {
            if (content.find(bytes) != std::string::npos) {
                found.push_back(it->path().string() + ": " + encoding);
                break;
            }
        }
    }
    return found;
}

// ---- Processes --------------------------------------------------------------------------

std::unique_ptr<Process> launch(const TestHome& home, std::vector<EnvChange> changes, const fs::path& binary,
                                const std::vector<std::string>& args) {
    // Counts over all homes of this test program, so no two children write to the same output
    // files.
    static int launches = 0;
    ++launches;
    auto process = std::make_unique<Process>();
    process->stdout_path = home.root / ("process-" + std::to_string(launches) + ".out");
    process->stderr_path = home.root / ("process-" + std::to_string(launches) + ".err");

    std::map<std::string, std::string> env;
    // Starts from the test's own environment, then lays the home's folders over it, and applies
    // the caller's changes last. A change therefore wins over everything before it, even HOME or a
    // variable erased here.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    // Sends configuration, data, cache and sockets into the throwaway home, so a run does not
    // touch those of the user who started the tests.
    env["HOME"] = home.root.string();
    env["XDG_CONFIG_HOME"] = home.config_home().string();
    env["XDG_DATA_HOME"] = home.data_home().string();
    env["XDG_CACHE_HOME"] = home.cache_home().string();
    env["XDG_RUNTIME_DIR"] = home.runtime_dir().string();
    // The program chooses its own filter and colour unless a test says otherwise.
    env.erase("MURMO_LOG");
    env.erase("MURMO_LOG_STYLE");
    // A change without a value removes the variable, which is not the same to a program as finding
    // it empty.
    for (const EnvChange& change : changes) {
        if (change.value) {
            env[change.name] = *change.value;
        } else {
            env.erase(change.name);
        }
    }

    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env) {
        env_texts.push_back(name + "=" + value);
    }
    // These pointers lead into env_texts, which must be complete before the first is taken: adding
    // another text could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (std::string& text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string program = binary.string();
    std::vector<std::string> arg_texts = args;
    // By convention the first argument is the program itself. The others point into arg_texts, a
    // modifiable copy, because execve() takes plain char pointers.
    std::vector<char*> argv{program.data()};
    for (std::string& arg : arg_texts) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string out_path = process->stdout_path.string();
    const std::string err_path = process->stderr_path.string();

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        // A process group of its own lets stop() reach whatever the program starts in turn,
        // without signalling the test itself.
        setpgid(0, 0);
        // An abnormal end is an expected outcome of some tests: no core files.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            // _exit() skips the exit handlers and buffered streams inherited from the test, which
            // would otherwise run or be written a second time.
            _exit(126);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // No search along PATH takes place, so the binary has to be given as a path.
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve() failed. As in a shell, 127 then points to a program that
        // could not be started.
        _exit(127);
    }
    // Also from the parent, so a stop right after launch finds the group.
    setpgid(pid, pid);
    process->pid = pid;
    return process;
}

// Also collects the child: waitpid() hands out the status only once, so it is stored and later
// calls answer from it. Asking again would be wrong, as the pid may belong to another process by
// then.
bool is_running(Process& process) {
    if (process.wait_status) {
        return false;
    }
    int status = 0;
    // With WNOHANG the call returns 0 at once while the child is still running.
    if (waitpid(process.pid, &status, WNOHANG) == process.pid) {
        process.wait_status = status;
        return false;
    }
    return true;
}

// Empty when the time ran out. The process then goes on running until someone calls stop(), as its
// guard does.
std::optional<int> wait_exit(Process& process, Millis timeout) {
    wait_until([&] { return !is_running(process); }, timeout);
    return process.wait_status;
}

void stop(Process& process) {
    // Without a valid pid there is no group to address: kill() with 0 would signal the test's own
    // group.
    if (process.pid <= 0) {
        return;
    }
    const pid_t group = process.pid;
    // A negative pid addresses the whole group, so helpers the program started get the signal too.
    kill(-group, SIGTERM);
    // The web processes end by themselves once the program is gone.
    const bool group_gone = wait_until(
        [&] {
            // Called for its side effect: it collects the leader once that has ended. Otherwise
            // wait_status would stay empty and this condition could not become true.
            is_running(process);
            return process.wait_status && !group_has_live_members(group);
        },
        kStopGrace);
    if (!group_gone) {
        // Also reaches helpers that outlived their leader, as the group exists as long as it has a
        // member.
        kill(-group, SIGKILL);
    }
    // SIGKILL cannot be caught or ignored, so this blocking wait ends, and it leaves no zombie
    // behind.
    if (!process.wait_status) {
        int status = 0;
        waitpid(process.pid, &status, 0);
        process.wait_status = status;
    }
}

// The raw status packs several facts into one number: on Linux exit code 3 arrives as 768. A
// process ended by SIGKILL is described as "signal 9 (Killed)".
std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "wait status " + std::to_string(status);
}

// Zombies left to init count as members for kill(2) but are gone for us.
bool group_has_live_members(pid_t group) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string stat = read_file(entry.path() / "stat");
        // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
        const size_t comm_end = stat.rfind(')');
        // Entries of /proc that are no process, and processes that ended since the listing, give
        // no such text.
        if (comm_end == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(comm_end + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t member_group = 0;
        fields >> state >> parent >> member_group;
        if (member_group == group && state != 'Z') {
            return true;
        }
    }
    return false;
}

// Stops the processes one after another in the order they were added, each with its own grace
// period, so several stubborn ones add up.
ProcessGuard::~ProcessGuard() {
    for (auto& process : processes) {
        stop(*process);
    }
}

// The returned reference stays valid while more are added, because the vector holds pointers and
// only those move when it grows.
Process& ProcessGuard::add(std::unique_ptr<Process> process) {
    processes.push_back(std::move(process));
    return *processes.back();
}

// ---- Log -----------------------------------------------------------------------------

std::vector<std::string> read_lines(const fs::path& path) {
    const std::string text = read_file(path);
    std::vector<std::string> lines;
    size_t start = 0;
    // A line still being written (no line break yet) is left for the next read.
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Sorts lines three ways: a line with the bracketed head starts a record, a line indented by four
// blanks continues the message of the record before it, and the rest is malformed. Malformed lines
// are collected when the caller passes a vector and dropped otherwise.
std::vector<LogRecord> parse_log(const std::vector<std::string>& lines, std::vector<std::string>* malformed) {
    // The groups are time, level, target and message. The level is padded to five characters, and
    // the target may be missing, which leaves that field empty. The expression is built once and
    // kept, as compiling it is slow compared with matching.
    static const std::regex kFirstLine(
        R"(^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) (ERROR|WARN |INFO |DEBUG|TRACE)(?: ([^ \]]+))?\] (.*)$)");
    static constexpr std::string_view kContinuation = "    ";
    std::vector<LogRecord> records;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, kFirstLine)) {
            records.push_back({match[1], trimmed(match[2]), match[3], match[4]});
        } else if (!records.empty() && line.starts_with(kContinuation)) {
            // Takes off the indentation and puts the line break back, so a message of several
            // lines reads as one text.
            records.back().message += "\n" + line.substr(kContinuation.size());
        } else if (malformed != nullptr) {
            malformed->push_back(line);
        }
    }
    return records;
}

std::vector<LogRecord> read_log(const fs::path& path) {
    return parse_log(read_lines(path));
}

// Passing the index of an earlier hit plus one finds the next record, which lets a test check the
// order of two messages.
std::optional<size_t> find_record(const std::vector<LogRecord>& records, std::string_view prefix,
                                  size_t from) {
    for (size_t i = from; i < records.size(); ++i) {
        if (records[i].message.starts_with(prefix)) {
            return i;
        }
    }
    return std::nullopt;
}

size_t count_records(const std::vector<LogRecord>& records, std::string_view prefix) {
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const LogRecord& record) {
        return record.message.starts_with(prefix);
    }));
}

// Counts over the whole file on each try, so the number wanted is a total since the log began, not
// the number of new records.
bool wait_for_log(const fs::path& log, std::string_view prefix, Millis timeout, size_t occurrences) {
    return wait_until([&] { return count_records(read_log(log), prefix) >= occurrences; }, timeout);
}

// ---- Reports -------------------------------------------------------------------------

std::vector<nlohmann::ordered_json> read_reports(const Process& process) {
    static constexpr std::string_view kReportMarker = "CONSOLE LOG MURMO-TEST ";
    std::vector<nlohmann::ordered_json> reports;
    for (const std::string& line : read_lines(process.stderr_path)) {
        // The browser's console output puts its own text before the marker, so the marker is
        // looked for anywhere in the line and only what follows it is parsed.
        const size_t at = line.find(kReportMarker);
        if (at == std::string::npos) {
            continue;
        }
        auto report = nlohmann::ordered_json::parse(line.substr(at + kReportMarker.size()), nullptr, false);
        if (report.is_object()) {
            reports.push_back(std::move(report));
        }
    }
    return reports;
}

// The calls travel as JSON inside the page's address. Without the encoding a character such as &
// or # in an argument would cut the list short.
EnvChange command_runner_page(const nlohmann::ordered_json& calls) {
    return {"MURMO_TEST_MAIN_PAGE", "command-runner.html?calls=" + percent_encoded(calls.dump())};
}

// A report without a step reads as an empty text here and simply does not match.
bool runner_done(const Process& process) {
    for (const auto& report : read_reports(process)) {
        if (report.value("step", "") == "done") {
            return true;
        }
    }
    return false;
}

Process& launch_event_recorder(ProcessGuard& guard, const TestHome& home,
                               const std::vector<std::string>& events, std::vector<EnvChange> changes) {
    // The names are joined with commas and put into the address without encoding, so they must not
    // contain a comma or characters with a meaning in an address.
    std::string list;
    for (const std::string& event : events) {
        list += (list.empty() ? "" : ",") + event;
    }
    changes.push_back({"MURMO_TEST_OVERLAY_PAGE", "event-recorder.html?events=" + list});
    Process& process = guard.add(launch(home, std::move(changes), murmo_test_pages_binary()));
    // Waits until the page says it is listening; an event sent before that could be missed without
    // a trace.
    const bool listening = wait_until(
        [&] {
            for (const auto& report : read_reports(process)) {
                if (report.value("step", "") == "listening") return true;
            }
            return false;
        },
        kStartTimeout);
    // Not a fatal failure: the process is returned all the same, and the message carries its
    // stderr and log, which disappear with the home.
    EXPECT_TRUE(listening) << "the event recorder did not start\nstderr:\n"
                           << read_file(process.stderr_path) << "\nlog:\n"
                           << read_file(home.log_path());
    return process;
}

nlohmann::ordered_json runner_call(std::string_view command, nlohmann::ordered_json args) {
    return nlohmann::ordered_json{{"cmd", command}, {"args", std::move(args)}};
}

// For a list of calls fixed in advance: it goes along in the page's address, and this returns once
// the page reports that it is done. Calls that depend on earlier answers need
// launch_command_runner().
Process& run_command_runner(ProcessGuard& guard, const TestHome& home, const nlohmann::ordered_json& calls,
                            Millis timeout, std::vector<EnvChange> changes) {
    changes.push_back(command_runner_page(calls));
    Process& process = guard.add(launch(home, std::move(changes), murmo_test_pages_binary()));
    EXPECT_TRUE(wait_until([&] { return runner_done(process); }, timeout))
        << "the runner did not finish; running: " << is_running(process) << "\nstderr:\n"
        << read_file(process.stderr_path) << "\nlog:\n"
        << read_file(home.log_path());
    return process;
}

// A report that carries no index counts as -1, which matches no call. A missing report is recorded
// as a failure, and the null returned lets the test go on.
nlohmann::ordered_json runner_report(const std::vector<nlohmann::ordered_json>& reports, size_t index) {
    for (const auto& report : reports) {
        if (report.value("step", "") == "call" && report.value("index", -1) == static_cast<int>(index)) {
            return report;
        }
    }
    ADD_FAILURE() << "no report of call " << index;
    return nullptr;
}

// Expects the call to have succeeded. When it did not, the failure shows the whole report and the
// value falls back to null if there is none.
nlohmann::ordered_json runner_value(const std::vector<nlohmann::ordered_json>& reports, size_t index) {
    const auto report = runner_report(reports, index);
    EXPECT_TRUE(report.is_object() && report.value("ok", false)) << "call " << index << ": " << report.dump();
    return report.is_object() && report.contains("value") ? report["value"] : nlohmann::ordered_json();
}

// Keeps the characters that RFC 3986 calls unreserved and writes the others byte by byte: an
// opening brace becomes %7B, and ã, two bytes in UTF-8, becomes %C3%A3.
std::string percent_encoded(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        // A plain char may be negative for bytes above 127. isalnum() is undefined for such
        // values, and the hexadecimal form would come out too long.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(c);
        } else {
            // Room for the percent sign, two digits and the terminator.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            encoded += escape;
        }
    }
    return encoded;
}

// Builds the three dot-separated parts of a token: header, claims and signature. The signature is
// a fixed text, not computed from the other two, so the token suits only code that reads the
// claims without verifying it.
std::string jwt_expiring_tomorrow(std::string_view subject) {
    constexpr std::chrono::hours kLifetime{24};
    const auto base64url = [](std::string_view bytes) {
        // The length given by libsodium includes the terminator: three bytes need 4 characters
        // plus 1. The resize below cuts the string back to the 4 that count.
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                        '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        out.resize(std::strlen(out.c_str()));
        return out;
    };
    // The exp claim is a number of whole seconds since 1970.
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + kLifetime).time_since_epoch())
                            .count();
    const nlohmann::json claims{{"sub", subject}, {"exp", expiry}};
    return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
           base64url("assinatura");
}

CommandRunner launch_command_runner(ProcessGuard& guard, const TestHome& home,
                                    const std::vector<std::string>& events, std::vector<EnvChange> changes,
                                    std::string_view window) {
    CommandRunner runner;
    runner.calls_path = home.root / "calls.jsonl";
    // The file is there, empty, before the program that is told its path starts.
    write_file(runner.calls_path, "");
    std::string list;
    for (const std::string& event : events) {
        list += (list.empty() ? "" : ",") + event;
    }
    // The same page can run in either window; the choice decides which of the two variables names
    // it.
    changes.push_back({window == "overlay" ? "MURMO_TEST_OVERLAY_PAGE" : "MURMO_TEST_MAIN_PAGE",
                       "command-runner.html?follow=1&events=" + list});
    changes.push_back({"MURMO_TEST_CALLS", runner.calls_path.string()});
    runner.process = &guard.add(launch(home, std::move(changes), murmo_test_pages_binary()));
    // No call has been handed over yet, so in this mode the "done" report is taken as the sign
    // that the page is up and can be given calls.
    const bool following = wait_until([&] { return runner_done(*runner.process); }, kStartTimeout);
    EXPECT_TRUE(following) << "the runner page did not start\nstderr:\n"
                           << read_file(runner.process->stderr_path) << "\nlog:\n"
                           << read_file(home.log_path());
    return runner;
}

namespace {

// Appends one call as one line of JSON. The number raised here goes into the line and comes back
// in the report, which is how outcome() finds the answer to this very call.
int hand_to_runner(CommandRunner& runner, std::string_view command, nlohmann::ordered_json args,
                   bool page_waits) {
    const int id = ++runner.last_id;
    nlohmann::ordered_json line = {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    // The mark is written only when it applies, so an ordinary call has no such key.
    if (!page_waits) line["nowait"] = true;
    // Opened for appending, so earlier calls stay in place. The stream closes when the function
    // returns, which writes the line out.
    std::ofstream out(runner.calls_path, std::ios::app | std::ios::binary);
    out << line.dump() << '\n';
    return id;
}

}  // namespace

int CommandRunner::send(std::string_view command, nlohmann::ordered_json args) {
    return hand_to_runner(*this, command, std::move(args), true);
}

// Differs from send() only in the nowait mark on the line. Both return as soon as the line is
// written, and the number returned is what outcome() needs.
int CommandRunner::start(std::string_view command, nlohmann::ordered_json args) {
    return hand_to_runner(*this, command, std::move(args), false);
}

// Null means that there is no report for this number yet, so it can be polled.
nlohmann::ordered_json CommandRunner::outcome(int id) const {
    for (auto& report : read_reports(*process)) {
        if (report.value("step", "") == "call" && report.value("id", 0) == id) return std::move(report);
    }
    return nullptr;
}

// Sends and then polls until the report is there. A timeout is recorded as a failure, and null is
// returned.
nlohmann::ordered_json CommandRunner::call(std::string_view command, nlohmann::ordered_json args,
                                           Millis timeout) {
    const int id = send(command, args);
    // Repeats the line that was handed over, so that a failure shows the exact question left
    // without an answer. The arguments were copied into send() above because they are needed again
    // here.
    const nlohmann::ordered_json line = {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
    nlohmann::ordered_json answered;
    wait_until([&] { return (answered = outcome(id)).is_object(); }, timeout);
    EXPECT_FALSE(answered.is_null()) << "no answer to " << line.dump();
    return answered;
}

// Events share the stream with the steps of the page, and what tells them apart is the "event"
// key.
std::vector<nlohmann::ordered_json> recorded_events(const Process& process) {
    std::vector<nlohmann::ordered_json> events;
    for (auto& report : read_reports(process)) {
        if (report.contains("event")) events.push_back(std::move(report));
    }
    return events;
}

std::vector<std::string> recorded_event_names(const Process& process) {
    std::vector<std::string> names;
    for (const auto& event : recorded_events(process)) {
        names.push_back(event.at("event").get<std::string>());
    }
    return names;
}

// ---- Other programs ------------------------------------------------------------------------

fs::path temp_path(std::string_view stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // Creates the file along with choosing its name, so no other process can take the name before
    // the caller writes to it.
    const int fd = ::mkstemp(pattern.data());
    ::close(fd);
    return pattern;
}

// Input and output pass through files instead of pipes, so neither side can block on a full pipe
// however much is written. Only the started process is awaited: one it leaves in the background,
// as xclip does, does not hold up the return.
Ran run(const std::vector<std::string>& command, std::string_view input) {
    const fs::path in = temp_path("murmo-run-in");
    const fs::path out = temp_path("murmo-run-out");
    write_file(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp() wants modifiable pointers, though the texts are not changed. They belong to
    // the caller's list, which has to hold at least the program name.
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    Ran ran;
    pid_t pid = -1;
    int status = 0;
    // The program is looked up along PATH. A failed start or an end by signal leaves exit_code at
    // its initial value.
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
        ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        ran.exit_code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ran.output = read_file(out);
    fs::remove(in);
    fs::remove(out);
    return ran;
}

// The list grows while it is walked, level by level: if 10 has the children 11 and 12, and 11 has
// the child 13, the result is 10, 11, 12, 13. It goes by index because adding elements may move
// the vector's storage.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree = {root};
    for (size_t next = 0; next < tree.size(); ++next) {
        std::istringstream children(run({"pgrep", "-P", std::to_string(tree[next])}).output);
        pid_t child = 0;
        while (children >> child) {
            tree.push_back(child);
        }
    }
    return tree;
}

std::string process_name(pid_t pid) {
    // The kernel ends the name with a line break and keeps 15 characters at most, so a longer
    // program name arrives cut. A process that is gone gives an empty text.
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

double cpu_seconds(pid_t pid) {
    // The fields after the name, which may hold blanks and parentheses itself.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return 0;
    }
    // Skips the closing parenthesis and the blank after it, so the state becomes the first value.
    std::istringstream fields(stat.substr(name_end + 2));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value) {
        values.push_back(value);
    }
    // utime and stime are fields 14 and 15 of stat, the 12th and 13th after the name.
    constexpr size_t kUtime = 11;
    constexpr size_t kStime = 12;
    // An incomplete line, like a vanished process above, counts as no time used.
    if (values.size() <= kStime) {
        return 0;
    }
    // User and system time are given in clock ticks. At 100 ticks per second, 250 and 50 make 3
    // seconds.
    const double ticks = std::stod(values[kUtime]) + std::stod(values[kStime]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Other desktops may be running a program of the same name. The right one is recognised by the
// variable it inherited from this desktop, read from the environment it was started with.
std::optional<pid_t> desktop_process(std::string_view name) {
    const char* desktop = std::getenv("MURMO_TEST_DESKTOP");
    if (desktop == nullptr) {
        return std::nullopt;
    }
    const std::string marker = std::string("MURMO_TEST_DESKTOP=") + desktop;
    std::istringstream pids(run({"pgrep", "-x", std::string(name)}).output);
    pid_t pid = 0;
    while (pids >> pid) {
        const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
        size_t start = 0;
        while (start < environment.size()) {
            // The entries are separated by zero bytes, and each is compared as a whole, so the
            // marker of desktop 1 does not match the one of desktop 12.
            const size_t end = environment.find('\0', start);
            if (environment.compare(start, (end == std::string::npos ? environment.size() : end) - start,
                                    marker) == 0) {
                return pid;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return std::nullopt;
}

// Asks through a separate program, so the content really has to cross the X server. Nothing is
// returned when xclip fails, while an empty content that was read is an empty text.
std::optional<std::string> clipboard_elsewhere(std::string_view type) {
    const Ran ran = run({"xclip", "-selection", "clipboard", "-o", "-t", std::string(type)});
    if (ran.exit_code != 0) {
        return std::nullopt;
    }
    return ran.output;
}

bool copy_elsewhere(std::string_view content, std::string_view type) {
    if (run({"xclip", "-selection", "clipboard", "-i", "-t", std::string(type)}, content).exit_code != 0) {
        return false;
    }
    // xclip goes on serving the content from the background after the command has returned, so the
    // copy counts only once another reader gets it back.
    return wait_until([&] { return clipboard_elsewhere(type) == std::string(content); });
}

size_t count_of(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// The number wanted is a total over all events recorded so far, so a test waiting for a further
// one has to count the earlier ones in.
bool wait_for_event(const Process& process, std::string_view name, size_t occurrences, Millis timeout) {
    return wait_until([&] { return count_of(recorded_event_names(process), name) >= occurrences; }, timeout);
}

// ---- X11 ---------------------------------------------------------------------------------

void press_chord(Display* display, KeySource source) {
    // Control goes down first and Shift after a pause, as two fingers would do it, so the first
    // key is seen on its own for a moment.
    send_key(display, "Control_L", true, source);
    std::this_thread::sleep_for(kChordKeyGap);
    send_key(display, "Shift_L", true, source);
}

// Lets go in the reverse order, so Control, the first key down, is the last one up.
void release_chord(Display* display, KeySource source) {
    send_key(display, "Shift_L", false, source);
    std::this_thread::sleep_for(kChordKeyGap);
    send_key(display, "Control_L", false, source);
}

// An empty result means that no part of the window takes the pointer, but it also comes back when
// the query fails, so a test should know that the window exists.
std::vector<Rect> input_shape(Display* display, XWindow window) {
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    std::vector<Rect> shape;
    for (int i = 0; i < count; ++i) {
        shape.push_back({rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height});
    }
    if (rectangles != nullptr) {
        XFree(rectangles);
    }
    return shape;
}

int count_frames(Display* display, XWindow window, Millis duration) {
    int event_base = 0;
    int error_base = 0;
    // Without the extension nothing can be counted, and -1 keeps that apart from a window that did
    // not change.
    if (XDamageQueryExtension(display, &event_base, &error_base) == 0) {
        return -1;
    }
    // One notice each time the window goes from unchanged to changed; taking
    // the change away at once makes the next frame notify again.
    const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    // Makes sure the server is watching the window before the time starts to run.
    XSync(display, False);
    int frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(display) > 0) {
            XEvent event{};
            // Takes all events off this connection, so others waiting on it are lost during the
            // count.
            XNextEvent(display, &event);
            // The extension's events are numbered from a base the server assigns, so they are
            // recognised relative to it.
            if (event.type == event_base + XDamageNotify) {
                ++frames;
                XDamageSubtract(display, damage, None, None);
            }
        }
        std::this_thread::sleep_for(Millis(1));
    }
    XDamageDestroy(display, damage);
    XSync(display, False);
    return frames;
}

void move_pointer(Display* display, int x, int y) {
    // The -1 stands for the screen the pointer is on. The sync in this and the next functions
    // returns once the server has taken the input, though not once a program has reacted to it.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
}

void press_left_button(Display* display, bool down) {
    XTestFakeButtonEvent(display, Button1, down ? True : False, CurrentTime);
    XSync(display, False);
}

void turn_wheel(Display* display, bool down) {
    // X has no wheel event of its own here: a notch is a press and release of button 4 for up or
    // button 5 for down.
    const unsigned int button = down ? Button5 : Button4;
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XSync(display, False);
}

// xdotool asks the window manager and waits. The property is then read over the caller's
// connection, so a true answer holds for what the tests see too.
bool activate_window(Display* display, XWindow window) {
    if (run({"xdotool", "windowactivate", "--sync", std::to_string(window)}).exit_code != 0) {
        return false;
    }
    return wait_until([&] { return active_window(display) == window; });
}

void send_key(Display* display, std::string_view keysym_name, bool down, KeySource source) {
    const KeySym keysym = XStringToKeysym(std::string(keysym_name).c_str());
    const KeyCode keycode = XKeysymToKeycode(display, keysym);
    // The short way: the event comes from the virtual keyboard that XTest itself provides.
    if (source == KeySource::TestDevice) {
        XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
        XFlush(display);
        return;
    }
    // XTest can speak for any keyboard device; Xvfb's own stands in for a
    // keyboard on the desk.
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    std::optional<int> keyboard;
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XISlaveKeyboard && std::string_view(devices[i].name) == kServerKeyboardName) {
            keyboard = devices[i].deviceid;
        }
    }
    // The identifier has been copied by now, so the list is freed before either of the throws
    // below.
    XIFreeDeviceInfo(devices);
    if (!keyboard) {
        throw std::runtime_error("the X server has no keyboard device \"" + std::string(kServerKeyboardName) +
                                 "\"");
    }
    // The sending call needs a device opened through the older XInput interface, which uses the
    // same identifiers as the XInput2 list searched above.
    XDevice* device = XOpenDevice(display, static_cast<XID>(*keyboard));
    if (device == nullptr) {
        throw std::runtime_error("the X server's keyboard device cannot be opened");
    }
    XTestFakeDeviceKeyEvent(display, device, keycode, down ? True : False, nullptr, 0, CurrentTime);
    XCloseDevice(display, device);
    XSync(display, False);
}

// The error handler holds for the whole process and for all its connections, so windows that
// vanish do no harm on others either. The result is null when no display can be reached, which
// callers have to check.
DisplayPtr open_display() {
    XSetErrorHandler(ignore_x_error);
    return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay);
}

// The property is set by the program itself, so windows that do not set it, as many inner ones do
// not, have no known owner here.
std::optional<pid_t> window_pid(Display* display, Window window) {
    const auto pids = read_property<unsigned long>(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (pids.empty()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pids.front());
}

// Prefers the UTF-8 title and falls back to the old property, accepted in any type. Those bytes
// are returned as they are, without conversion.
std::string window_title(Display* display, Window window) {
    const auto utf8 =
        read_property<unsigned char>(display, window, "_NET_WM_NAME", atom(display, "UTF8_STRING"));
    if (!utf8.empty()) {
        return {utf8.begin(), utf8.end()};
    }
    const auto plain = read_property<unsigned char>(display, window, "WM_NAME", AnyPropertyType);
    return {plain.begin(), plain.end()};
}

// A pid of -1 takes windows of any process. Otherwise a window without a known owner does not
// match, as an empty value equals no pid.
std::vector<Window> find_windows(Display* display, pid_t pid, std::string_view title) {
    std::vector<Window> found;
    collect_windows(
        display, DefaultRootWindow(display),
        [&](Window window) {
            return (pid == -1 || window_pid(display, window) == pid) &&
                   window_title(display, window) == title;
        },
        found);
    return found;
}

std::vector<Window> windows_of(Display* display, pid_t pid) {
    std::vector<Window> found;
    collect_windows(
        display, DefaultRootWindow(display),
        [&](Window window) { return window_pid(display, window) == pid; }, found);
    return found;
}

std::optional<Window> wait_for_window(Display* display, pid_t pid, std::string_view title, Millis timeout) {
    std::optional<Window> window;
    wait_until(
        [&] {
            const auto found = find_windows(display, pid, title);
            // More than one match is not accepted: the wait goes on until one is left, or ends
            // without a window.
            if (found.size() == 1) {
                window = found.front();
            }
            return window.has_value();
        },
        timeout);
    return window;
}

Rect client_rect(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return {};
    }
    int x = 0;
    int y = 0;
    Window child = None;
    // The position among the attributes is relative to the parent, which is usually the window
    // manager's frame. Translating the window's own corner to the root gives the place on the
    // screen.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

FrameExtents frame_extents(Display* display, Window window) {
    const auto extents = read_property<unsigned long>(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // The four values are left, right, top and bottom. A property missing or of another length
    // gives empty extents.
    if (extents.size() != 4) {
        return {};
    }
    return {static_cast<long>(extents[0]), static_cast<long>(extents[1]), static_cast<long>(extents[2]),
            static_cast<long>(extents[3])};
}

// For a destroyed window the server answers with an error. This relies on the handler set by
// open_display(), as Xlib's default one would end the test program.
bool window_exists(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0;
}

// Viewable is more than mapped: all windows above it must be mapped too, so a window inside a
// hidden frame does not count.
bool is_viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

std::vector<std::string> net_wm_state(Display* display, Window window) {
    std::vector<std::string> names;
    for (unsigned long state : read_property<unsigned long>(display, window, "_NET_WM_STATE", XA_ATOM)) {
        if (char* name = XGetAtomName(display, static_cast<Atom>(state))) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    return names;
}

bool has_net_wm_state(Display* display, Window window, std::string_view state) {
    const auto states = net_wm_state(display, window);
    return std::find(states.begin(), states.end(), state) != states.end();
}

std::optional<unsigned long> current_workspace(Display* display) {
    return first_cardinal(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP");
}

// A window shown on all workspaces carries the value with all 32 bits set; first_cardinal() cuts
// the number to 32 bits, so it compares equal to kAllWorkspaces.
std::optional<unsigned long> window_workspace(Display* display, Window window) {
    return first_cardinal(display, window, "_NET_WM_DESKTOP");
}

// Empty when the program has not expressed a wish: without the flag, the decorations field means
// nothing. Hints of 2, 0, 0, 0, 0 give false, and 2, 0, 1, 0, 0 give true.
std::optional<bool> motif_decorations(Display* display, Window window) {
    // flags, functions, decorations, input mode, status
    constexpr unsigned long kDecorationsFlag = 1UL << 1;
    constexpr size_t kDecorationsIndex = 2;
    const auto hints = read_property<unsigned long>(display, window, "_MOTIF_WM_HINTS", AnyPropertyType);
    if (hints.size() <= kDecorationsIndex || (hints[0] & kDecorationsFlag) == 0) {
        return std::nullopt;
    }
    return hints[kDecorationsIndex] != 0;
}

// Tells three cases apart: the program accepts focus, declines it, or has not said, either for
// want of hints or because the flag is not set.
std::optional<bool> wm_input_hint(Display* display, Window window) {
    XWMHints* hints = XGetWMHints(display, window);
    if (hints == nullptr) {
        return std::nullopt;
    }
    std::optional<bool> input;
    if ((hints->flags & InputHint) != 0) {
        input = hints->input != False;
    }
    XFree(hints);
    return input;
}

void type_text(Display* display, std::string_view text) {
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (const char c : text) {
        // Printable ASCII keysyms are the characters' own codes.
        const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode keycode = XKeysymToKeycode(display, keysym);
        // Checked before any key of this character is sent. Control characters and anything beyond
        // ASCII are refused, but the characters before it have already been typed.
        if (keycode == 0 || c < ' ' || c > '~') {
            throw std::runtime_error(std::string("no key types '") + c + "'");
        }
        // Compares with what the key gives without modifiers: the key of A gives a, so Shift is
        // held for A and not for a.
        const bool shifted = XkbKeycodeToKeysym(display, keycode, 0, 0) != keysym;
        if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, True, CurrentTime);
        XTestFakeKeyEvent(display, keycode, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(kTypingGap);
    }
}

// None when the property is missing, and also when the window manager has stored 0 for no active
// window.
Window active_window(Display* display) {
    const auto active =
        read_property<unsigned long>(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? None : static_cast<Window>(active.front());
}

// Asks the window manager, as a taskbar would, instead of destroying the window. The program may
// take its time or keep the window, so callers have to wait for the outcome.
void request_close(Display* display, Window window) {
    constexpr long kSourcePager = 2;  // a request on the user's behalf
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_CLOSE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kSourcePager;
    // Requests to the window manager go to the root window with these two masks, which is how it
    // gets to see them.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
}

// The property marks a window made for embedding. Requiring it to be viewable as well leaves out
// an icon that no tray has shown yet.
std::optional<XWindow> embedded_tray_icon(Display* display, pid_t pid) {
    for (XWindow window : windows_of(display, pid)) {
        if (!read_property<unsigned long>(display, window, "_XEMBED_INFO", AnyPropertyType).empty() &&
            is_viewable(display, window)) {
            return window;
        }
    }
    return std::nullopt;
}

bool popup_menu_open(Display* display, pid_t pid) {
    const Atom popup_menu = atom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    for (XWindow window : windows_of(display, pid)) {
        const auto types = read_property<unsigned long>(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        // The types are listed in order of preference, so only the first is compared. The window
        // must also be showing, as a closed menu may keep its window.
        if (!types.empty() && types.front() == popup_menu && is_viewable(display, window)) {
            return true;
        }
    }
    return false;
}

}  // namespace murmo::test
