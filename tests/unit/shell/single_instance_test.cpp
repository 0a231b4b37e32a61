// Single instance between real processes: each start is a forked child, since
// an instance keeps its lock and socket for the life of its process.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "unit/scoped_env.h"

namespace murmo::shell {
namespace {

namespace fs = std::filesystem;

// These are exit codes of the forked children, kept apart so that the parent can tell outcomes by
// number alone. An instance ends with 50 plus its hand-overs, at most 55 in these tests, so it
// can't run into 98 or 99. An exit status carries just eight bits, so new codes must stay below
// 256.
constexpr int kWasHandedOver = 99;
constexpr int kWentOnWithoutTheLock = 98;
constexpr int kHandedOverHoldingTheLock = 3;
constexpr int kFirstBase = 50;
constexpr uid_t kNobody = 65534;

// Owns both ends of a pipe. A fork copies both into the child, and the reader sees the end only
// once every copy of the write end is closed. If pipe2 fails, both stay -1 and closing does
// nothing.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        // The field becomes -1 along with the close, so a second close or the destructor can't hit
        // a descriptor number that has been given out again.
        if (read_end >= 0) ::close(std::exchange(read_end, -1));
    }
    void close_write() {
        if (write_end >= 0) ::close(std::exchange(write_end, -1));
    }
    // Gives up our own write end first, since the read would otherwise never see the end. It
    // blocks until every child holding a copy has exited, so callers reap their children before
    // it.
    std::string read_all() {
        close_write();
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = ::read(read_end, chunk, sizeof(chunk))) > 0;) text.append(chunk, got);
        return text;
    }
};

// Blocks until the child ends and reaps it. A child killed by a signal has no exit code and yields
// -1, which none of the expected codes equals.
int exit_code_of(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A hang-up also makes poll return 1, even with no data to read, so true means data or end. A
// timeout gives false.
bool wait_readable(int fd, int timeout_ms) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, timeout_ms) == 1;
}

// The first instance: serves until `expected` starts were handed to it (or
// the deadline), writes each as a JSON line to `report_fd`, and exits with
// kFirstBase plus their number. A child that finds another instance exits
// with kWasHandedOver.
[[noreturn]] void be_an_instance(int ready_fd, int report_fd, int expected, guint deadline_ms) {
    // Children leave through _exit, which skips the destructors and exit handlers inherited from
    // the test process. A false result alone does not prove that this process is the only
    // instance, hence the separate look at the lock.
    if (hand_over_to_running_instance()) _exit(kWasHandedOver);
    if (!holds_single_instance_lock()) _exit(kWentOnWithoutTheLock);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int received = 0;
    // The handler captures locals by reference. That holds because this function never returns:
    // the loop runs inside it and _exit follows.
    serve_second_instances([&](std::vector<std::string> args, std::string cwd) {
        // dump() escapes line breaks inside strings, so each hand-over is exactly one line and
        // report_lines can split on them.
        const std::string line = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump() + "\n";
        (void)!::write(report_fd, line.data(), line.size());
        if (++received == expected) g_main_loop_quit(loop);
    });
    // Without this deadline a missing hand-over would leave the parent stuck in waitpid. With it
    // the child ends with a lower code, for example 50 when nothing arrived.
    g_timeout_add(
        deadline_ms,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    // Written only after the handler is registered, so the parent does not launch a second start
    // too early. Racing starts pass -1, as nobody waits for them.
    if (ready_fd >= 0) (void)!::write(ready_fd, "r", 1);
    g_main_loop_run(loop);
    _exit(kFirstBase + received);
}

// Returns once the child serves. The caller still has to reap it with exit_code_of, and must have
// set the environment before, because the child inherits it at the fork.
pid_t start_first_instance(Pipe& report, int expected) {
    Pipe ready;
    const pid_t child = fork();
    if (child == 0) be_an_instance(ready.write_end, report.write_end, expected, 8000);
    // With our copy gone, a child that dies early ends the wait below by hanging up instead of
    // using up the five seconds.
    ready.close_write();
    EXPECT_TRUE(wait_readable(ready.read_end, 5000)) << "the first instance never got ready";
    return child;
}

// A later start, from `cwd`: its exit code is 0 when it was handed over.
int second_start_from(const fs::path& cwd) {
    // The directory change happens in the child, so the test process keeps its own. Code 2 means
    // chdir failed, 1 that the start went on as an instance, and 3 that it handed over yet holds
    // the lock.
    const pid_t child = fork();
    if (child == 0) {
        if (::chdir(cwd.c_str()) != 0) _exit(2);
        if (!hand_over_to_running_instance()) _exit(1);
        _exit(holds_single_instance_lock() ? kHandedOverHoldingTheLock : 0);
    }
    return exit_code_of(child);
}

// Children are forked without exec and so share this command line, which makes it the expected
// args of a hand-over. Each argument ends with a NUL: "a\0b\0" gives two entries and no empty
// third.
std::vector<std::string> own_cmdline() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

std::vector<nlohmann::json> report_lines(Pipe& report) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(report.read_all());
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// The whole round trip under the environment the caller has set: one instance, one later start,
// and the report compared with what that start must have sent.
void expect_one_hand_over(const fs::path& folder) {
    Pipe report;
    const pid_t first = start_first_instance(report, 1);
    // Resolves symlinks, since the folder is compared as text with the working directory the child
    // reports.
    const fs::path cwd = fs::canonical(folder);
    EXPECT_EQ(second_start_from(cwd), 0);
    // 51 means the instance got its one hand-over and quit by itself; 50 would mean that the
    // deadline ended it.
    EXPECT_EQ(exit_code_of(first), kFirstBase + 1);
    const auto lines = report_lines(report);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0]["cwd"], cwd.string());
    EXPECT_EQ(lines[0]["args"], own_cmdline());
}

TEST(SingleInstance, SecondStartIsHandedToTheFirst) {
    testing::TempDir runtime;
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path);
    expect_one_hand_over(runtime.path);
    EXPECT_EQ(single_instance_dir(), runtime.path / "murmo");
    // The mask drops bits such as setgid, which a parent folder can pass on, and leaves the nine
    // permission bits to compare with 0700.
    EXPECT_EQ(fs::status(runtime.path / "murmo").permissions() & fs::perms::all, fs::perms::owner_all);
    // Both children have exited by now, so this also shows that the lock file and the socket
    // outlive the instance.
    EXPECT_TRUE(fs::is_regular_file(runtime.path / "murmo/murmo.lock"));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(runtime.path / "murmo/murmo.sock")));
}

TEST(SingleInstance, WithoutRuntimeDirTheDataFolderServes) {
    testing::TempDir home;
    // Points HOME at a temporary folder, which the expected .murmo paths below start from.
    testing::ScopedEnv home_variable("HOME", home.path);
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", nullptr);
    expect_one_hand_over(home.path);
    EXPECT_TRUE(fs::is_regular_file(home.path / ".murmo/murmo.lock"));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(home.path / ".murmo/murmo.sock")));
}

// A runtime folder that cannot serve: the start goes on as an instance, but
// without the lock that would prove it the only one.
TEST(SingleInstance, WithoutAUsableFolderTheStartGoesOnWithoutTheLock) {
    testing::TempDir runtime;
    // A regular file stands where the folder should be, so nothing can be created beneath it.
    std::ofstream(runtime.path / "a-file") << "";
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path / "a-file");
    const pid_t child = fork();
    if (child == 0) {
        if (hand_over_to_running_instance()) _exit(kWasHandedOver);
        _exit(holds_single_instance_lock() ? 1 : 0);
    }
    EXPECT_EQ(exit_code_of(child), 0);
    EXPECT_FALSE(holds_single_instance_lock()) << "nothing was decided in this process";
}

// An instance that died leaves its socket file; the lock died with it.
TEST(SingleInstance, StaleSocketOfADeadInstanceIsReplaced) {
    testing::TempDir runtime;
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path);
    fs::create_directory(runtime.path / "murmo");
    fs::permissions(runtime.path / "murmo", fs::perms::owner_all);
    // The lock file exists but nobody holds a lock on it, as after a crash.
    std::ofstream(runtime.path / "murmo/murmo.lock") << "";
    {
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (runtime.path / "murmo/murmo.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind creates the socket file and closing the descriptor leaves it behind, so a connect
        // to it is refused.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale);
    }
    expect_one_hand_over(runtime.path);
}

// Folder names too long for a socket address still work.
TEST(SingleInstance, LongRuntimePath) {
    testing::TempDir runtime;
    // Linux gives sun_path 108 bytes, so this one name of 120 characters already exceeds it.
    const fs::path deep = runtime.path / std::string(120, 'r');
    fs::create_directory(deep);
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", deep);
    expect_one_hand_over(runtime.path);
}

TEST(SingleInstance, SimultaneousStartsLeaveExactlyOneInstance) {
    testing::TempDir runtime;
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path);
    constexpr int kStarts = 6;
    // A starting gate: nothing is ever written to it. The reads return only when the parent and
    // every child have closed their write ends, so no child starts before all have been forked.
    Pipe go;
    Pipe report;
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            go.close_write();
            char byte;
            (void)!::read(go.read_end, &byte, 1);  // returns when the parent closes its end
            // The winner expects the other five starts and so exits with 55. A loser may arrive
            // before the winner serves, and must still be handed over.
            be_an_instance(-1, report.write_end, kStarts - 1, 8000);
        }
        children.push_back(child);
    }
    go.close_write();
    int firsts = 0;
    int handed_over = 0;
    for (const pid_t child : children) {
        const int code = exit_code_of(child);
        if (code == kWasHandedOver) {
            ++handed_over;
        } else {
            // Anything but a hand-over counts here, a crash or a start without the lock included,
            // and the next check then fails on its code.
            ++firsts;
            EXPECT_EQ(code, kFirstBase + kStarts - 1);
        }
    }
    EXPECT_EQ(firsts, 1);
    EXPECT_EQ(handed_over, kStarts - 1);
    EXPECT_EQ(report_lines(report).size(), static_cast<std::size_t>(kStarts - 1));
}

// Returns a descriptor the caller closes, or -1. The path with its NUL must fit into sun_path,
// which the short temporary folders ensure.
int connect_to(const fs::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.string().size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Hangs up on us without answering (true), or answers with something (false).
// A peer that hangs up with our bytes unread resets the connection.
bool closed_without_answer(int fd) {
    // Five seconds of silence count as a failure too: the peer has to close the connection
    // actively.
    if (!wait_readable(fd, 5000)) return false;
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

TEST(SingleInstance, OversizedOrMalformedMessagesAreDropped) {
    testing::TempDir runtime;
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path);
    Pipe report;
    const pid_t first = start_first_instance(report, 1);
    const fs::path socket_path = runtime.path / "murmo/murmo.sock";

    const int oversized = connect_to(socket_path);
    ASSERT_GE(oversized, 0);
    // 100 KiB without a line break. The instance may hang up in the middle of it; MSG_NOSIGNAL
    // then turns the broken pipe into an error, which is ignored, instead of a signal that would
    // kill the test.
    const std::string flood(100 * 1024, 'x');
    (void)::send(oversized, flood.data(), flood.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_without_answer(oversized));
    ::close(oversized);

    // In turn: no JSON, args that are no array, a root that is no object, and a number among the
    // args with no cwd.
    for (const std::string bad :
         {"not json\n", "{\"args\":\"x\",\"cwd\":\"/\"}\n", "[1,2]\n", "{\"args\":[1]}\n"}) {
        const int fd = connect_to(socket_path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
        // Gives the instance time to deal with this message before the next one; the result is not
        // checked.
        wait_readable(fd, 5000);
        ::close(fd);
    }

    // None of those counted; a real start still does.
    EXPECT_EQ(second_start_from(runtime.path), 0);
    EXPECT_EQ(exit_code_of(first), kFirstBase + 1);
    const auto lines = report_lines(report);
    ASSERT_EQ(lines.size(), 1U);
    // Tells the real start from the malformed message whose cwd is "/".
    EXPECT_EQ(lines[0]["cwd"], fs::canonical(runtime.path).string());
}

// Needs root, to act as another user.
TEST(SingleInstance, FirstInstanceIgnoresAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir runtime;
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path);
    Pipe report;
    const pid_t first = start_first_instance(report, 1);
    const fs::path socket_path = runtime.path / "murmo/murmo.sock";
    // Open the way, as a careless folder would.
    fs::permissions(runtime.path, fs::perms::all);
    // With these folders closed, the other user's connect would already fail and the child would
    // exit with 3, so the instance would never meet the foreign peer.
    fs::permissions(runtime.path / "murmo", fs::perms::all);
    fs::permissions(socket_path, fs::perms::all);

    const pid_t intruder = fork();
    if (intruder == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
        const int fd = connect_to(socket_path);
        if (fd < 0) _exit(3);
        // A well-formed message, so that its sender is the only reason left to drop it.
        const std::string message = R"({"args":["murmo"],"cwd":"/"})"
                                    "\n";
        (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        _exit(closed_without_answer(fd) ? 0 : 1);
    }
    EXPECT_EQ(exit_code_of(intruder), 0);

    EXPECT_EQ(second_start_from(runtime.path), 0);
    EXPECT_EQ(exit_code_of(first), kFirstBase + 1);
    const auto lines = report_lines(report);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0]["cwd"], fs::canonical(runtime.path).string());
}

// Needs root, to act as another user: a socket not served by us must not
// learn the second start's arguments.
TEST(SingleInstance, SecondStartTellsNothingToAnotherUsersSocket) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir runtime;
    testing::ScopedEnv variable("XDG_RUNTIME_DIR", runtime.path);
    const fs::path folder = runtime.path / "murmo";
    fs::create_directory(folder);
    fs::permissions(runtime.path, fs::perms::all);
    fs::permissions(folder, fs::perms::all);

    // Someone holds the lock...
    const int lock = ::open((folder / "murmo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock belongs to the open file description. A child that opens the file anew is therefore
    // refused, although it inherits this locked descriptor.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // ...and another user listens where the socket should be.
    Pipe listening;
    const pid_t impostor = fork();
    if (impostor == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / "murmo.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0)
            _exit(3);
        (void)!::write(listening.write_end, "r", 1);
        std::size_t heard = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Listens for the full five seconds even after a first visitor, so that retries are heard
        // as well. The short poll lets the loop notice its deadline.
        while (std::chrono::steady_clock::now() < until) {
            if (!wait_readable(fd, 100)) continue;
            const int peer = ::accept(fd, nullptr, nullptr);
            char chunk[256];
            // A visitor that hangs up silently also ends this wait; recv then gives 0 and nothing
            // is added.
            if (wait_readable(peer, 200)) {
                const ssize_t got = ::recv(peer, chunk, sizeof(chunk), 0);
                if (got > 0) heard += static_cast<std::size_t>(got);
            }
            ::close(peer);
        }
        _exit(heard == 0 ? 0 : 1);
    }
    listening.close_write();
    ASSERT_TRUE(wait_readable(listening.read_end, 5000));

    // The start does not run as a second instance beside the lock holder,
    // and hands nothing over.
    EXPECT_EQ(second_start_from(runtime.path), 0);
    EXPECT_EQ(exit_code_of(impostor), 0);
    ::close(lock);
}

}  // namespace
}  // namespace murmo::shell
