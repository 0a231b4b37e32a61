/*
 * Keeps the program to one instance per folder by means of a file lock and a Unix socket.
 * hand_over_to_running_instance comes first: it either takes the lock and opens the socket, or
 * sends this start's arguments and working folder to the lock's holder. serve_second_instances
 * then attaches the opened socket to the GLib main loop, where each accepted connection is read up
 * to one line of JSON, passed to the callback, acknowledged and closed. The process-wide globals
 * that link these steps have no mutex, so the calls and the loop belong on one thread.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_descriptor.h"
#include "base/private_file.h"
#include "config/data_files.h"
#include "config/paths.h"
#include "logging/logging.h"

namespace murmo::shell {
namespace {

constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr const char* kFolderName = "murmo";
constexpr const char* kLockName = "murmo.lock";
constexpr const char* kSocketName = "murmo.sock";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr int kListenBacklog = 8;

// How long a second start keeps trying to reach the first, which may hold
// the lock a moment before it listens.
constexpr auto kHandOverDeadline = std::chrono::seconds(3);
// With the 3 s deadline this allows about 150 attempts at most.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr auto kSendTimeout = std::chrono::seconds(2);
// The first instance may still be building its windows; the message waits in
// the socket for it, so the second start need not wait for the answer long.
constexpr int kAckWaitMs = 2000;

// What the first instance accepts from one connection.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} * 1024;
// Covers the whole life of a connection: the timer is set once on accept and not renewed when
// bytes arrive.
constexpr guint kConnectionTimeoutMs = 2000;
constexpr int kMaxOpenConnections = 16;
constexpr std::size_t kReadChunkBytes = 4096;
constexpr std::size_t kCmdlineMaxBytes = std::size_t{256} * 1024;
constexpr std::string_view kAck = "ok\n";

using SecondInstanceCallback = std::function<void(std::vector<std::string>, std::string)>;

// Held for the process's life: the lock is the instance's claim, and the
// listening socket is how later starts reach it.
int g_lock_fd = -1;
// Stays false when the folder or the lock could not be used, although the start then goes on as a
// first instance.
bool g_lock_held = false;
// -1 means that no later start can reach this instance; serve_second_instances then does nothing.
int g_listen_fd = -1;
// Set once and kept until the process ends. Being non-null also marks that serving has begun.
SecondInstanceCallback* g_on_second_instance = nullptr;
// Raised on accept and lowered in close_connection; the two must stay paired or the limit would
// drift.
int g_open_connections = 0;

std::string system_text(int error_number) {
    return std::system_category().message(error_number);
}

// Opens the folder and makes sure only we can use it: a socket or lock in a
// folder that someone else controls could be swapped under us.
int open_private_folder(const std::filesystem::path& folder, std::string& error) {
    ensure_private_folder(folder);
    // O_NOFOLLOW refuses a symbolic link in the folder's place. The checks below work on the open
    // descriptor rather than the path, so the folder that was checked is the one used afterwards.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        error = system_text(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(dir.fd, &info) != 0) {
        error = system_text(errno);
        return -1;
    }
    if (info.st_uid != ::getuid()) {
        // fstat succeeded, so errno holds nothing useful here and the reason is supplied by hand.
        error = system_text(EPERM);
        return -1;
    }
    // Tests the group and other bits: 0755 & 077 is 055, so that folder is tightened to 0700,
    // while 0700 gives 0 and is left alone.
    if ((info.st_mode & 077) != 0 && ::fchmod(dir.fd, kPrivateFolderMode) != 0) {
        error = system_text(errno);
        return -1;
    }
    // The caller takes over the descriptor and has to close it; the earlier returns hand back -1
    // with `error` filled.
    return dir.release();
}

// A path that may be too long for sun_path is reached through the open
// folder's descriptor instead.
std::optional<sockaddr_un> socket_address(int dir_fd, const std::filesystem::path& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / kSocketName).string();
    // ">=" rather than ">" keeps room for the terminating NUL, which the copy below includes.
    if (path.size() >= sizeof(address.sun_path)) {
        // This form resolves through our own descriptor table, so the address works only while
        // `dir_fd` stays open.
        path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
    }
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The kernel records these credentials, so the peer cannot choose them. A failed query counts as a
// different user.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return false;
    }
    return credentials.uid == ::getuid();
}

// HeldElsewhere is the one outcome that hand_over_to_running_instance retries.
enum class LockOutcome { Taken, HeldElsewhere, Failed };

// The descriptor is opened on the first call and reused by the retries. The lock hangs on that
// open file, not on the file's existence, so the kernel drops it when the process ends, even by a
// crash, and a leftover lock file does no harm.
LockOutcome try_lock(int dir_fd, std::string& error) {
    if (g_lock_fd < 0) {
        // O_CLOEXEC keeps the descriptor out of programs we execute; one that inherited it would
        // hold the lock after we are gone.
        g_lock_fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        if (g_lock_fd < 0) {
            error = system_text(errno);
            return LockOutcome::Failed;
        }
    }
    for (;;) {
        if (::flock(g_lock_fd, LOCK_EX | LOCK_NB) == 0) {
            return LockOutcome::Taken;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            return LockOutcome::HeldElsewhere;
        }
        error = system_text(errno);
        return LockOutcome::Failed;
    }
}

// Only the lock holder gets here, so a socket file left behind by an instance
// that died cannot belong to anyone alive.
void start_listening(int dir_fd, const std::filesystem::path& folder) {
    const auto address = socket_address(dir_fd, folder);
    if (!address) {
        LOG_WARN(logging::kLib, "Instância única sem socket: {}", system_text(ENAMETOOLONG));
        return;
    }
    ::unlinkat(dir_fd, kSocketName, 0);
    // bind creates the socket file and fails with EADDRINUSE if the name exists, which is why any
    // old one is removed first.
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.fd < 0 ||
        ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener.fd, kListenBacklog) != 0) {
        // The lock stays held in this case: there is still one instance, but later starts cannot
        // connect and give up at their deadline.
        LOG_WARN(logging::kLib, "Instância única sem socket: {}", system_text(errno));
        return;
    }
    g_listen_fd = listener.release();
}

// The kernel lists the arguments with a NUL after each, so nothing from main is needed. Empty
// arguments survive: "a\0\0b\0" yields "a", "" and "b". The program's own name comes first, and an
// unreadable list gives an empty vector.
std::vector<std::string> own_arguments() {
    std::vector<std::string> arguments;
    const auto cmdline = read_small_file("/proc/self/cmdline", kCmdlineMaxBytes);
    if (!cmdline) {
        return arguments;
    }
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        arguments.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return arguments;
}

// The error_code overload avoids an exception when the current folder has been deleted; the
// receiver accepts the empty string.
std::string own_working_folder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// The newline marks the end of the message. JSON escapes line breaks inside strings and this dump
// is not indented, so no other newline occurs: {"args":["murmo"],"cwd":"/home"} and then the line
// end.
std::string hand_over_message() {
    const nlohmann::json message = {{"args", own_arguments()}, {"cwd", own_working_folder()}};
    // Arguments and folder names need not be UTF-8; the receiver ignores them
    // anyway, so a replaced byte costs nothing.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone away into an error return instead of a SIGPIPE, which would end the process by
        // default.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Gives the first instance a chance to read before we close. The outcome is not reported, because
// the caller does the same with or without an answer.
void wait_for_ack(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    // Fixed once, so that interrupted waits do not prolong the total.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as a wait without end.
        if (left.count() <= 0) {
            return;
        }
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0) {
            char answer[kAck.size()];
            (void)::recv(fd, answer, sizeof(answer), 0);
        }
        return;
    }
}

// Delivered means that a process of our user took the connection, not that it acknowledged the
// message. Trying again after that point could announce the same start twice.
enum class Reach { Delivered, NobodyListening };

Reach reach_first_instance(const sockaddr_un& address) {
    FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.fd < 0) {
        return Reach::NobodyListening;
    }
    // Must be set before connect, since on Linux it also bounds a connect that waits for room in
    // the listener's queue.
    const timeval send_timeout{static_cast<time_t>(kSendTimeout.count()), 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return Reach::NobodyListening;
    }
    // Our folder is 0700, so this only fails if something else took the
    // socket's place; it must not learn our arguments or folder.
    if (!peer_is_same_user(connection.fd)) {
        return Reach::NobodyListening;
    }
    if (send_all(connection.fd, hand_over_message())) {
        wait_for_ack(connection.fd);
    }
    return Reach::Delivered;
}

// ---- The first instance's side, on the main loop ---------------------------

struct Connection {
    // Owned by the connection and closed in close_connection.
    int fd = -1;
    // Both source ids use 0 for "no source to remove".
    guint watch = 0;
    guint timeout = 0;
    // Collects the pieces of the line across several wake-ups.
    std::string received;
};

// Both sources carry this pointer, so whichever is still attached must be removed before the
// delete. A source that calls this from its own callback clears its id first, as it removes itself
// through its return value. The pointer is dead afterwards.
void close_connection(Connection* connection) {
    if (connection->watch != 0) {
        g_source_remove(connection->watch);
    }
    if (connection->timeout != 0) {
        g_source_remove(connection->timeout);
    }
    ::close(connection->fd);
    --g_open_connections;
    delete connection;
}

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};

// Takes the message whole or not at all: both keys must be present with the right type, and a
// single argument that is not a string rejects everything. Further keys are ignored.
std::optional<SecondStart> read_second_start(std::string_view line) {
    // With exceptions switched off, malformed text yields a discarded value, which the object test
    // below turns away.
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object()) {
        return std::nullopt;
    }
    const auto args = message.find("args");
    const auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) {
        return std::nullopt;
    }
    SecondStart start;
    for (const auto& argument : *args) {
        if (!argument.is_string()) {
            return std::nullopt;
        }
        start.args.push_back(argument.get<std::string>());
    }
    start.cwd = cwd->get<std::string>();
    return start;
}

// Drops a peer that has not completed its line in time; what it sent so far goes unused.
gboolean on_connection_timeout(gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    connection->timeout = 0;  // this source ends by returning REMOVE
    close_connection(connection);
    return G_SOURCE_REMOVE;
}

// Reads until the socket is drained or one line is complete. Every way out of the loop other than
// "nothing more for now" closes the connection, so a peer gets one message.
gboolean on_connection_readable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    auto* connection = static_cast<Connection*>(data);
    char chunk[kReadChunkBytes];
    for (;;) {
        const ssize_t got = ::recv(connection->fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The partial line stays in `received`, and the source stays attached for the rest.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return G_SOURCE_CONTINUE;
        }
        if (got <= 0) {
            break;  // closed or failed before a whole message arrived
        }
        connection->received.append(chunk, static_cast<std::size_t>(got));
        const auto end = connection->received.find('\n');
        if (end == std::string::npos) {
            // Tested after each chunk, so an endless line can exceed the limit by less than one
            // chunk before it is dropped.
            if (connection->received.size() > kMaxMessageBytes) {
                break;
            }
            continue;
        }
        // Needed besides the test above, because the newline can arrive in the chunk that crosses
        // the limit: with 65000 bytes held and 4096 more, a newline at 69000 lies beyond 65536.
        if (end > kMaxMessageBytes) {
            break;
        }
        auto start = read_second_start(std::string_view(connection->received).substr(0, end));
        // The callback runs right here on the main loop, before the acknowledgement, so a slow one
        // keeps the other start waiting. A message that does not parse skips the callback but is
        // still acknowledged.
        if (start && g_on_second_instance != nullptr) {
            (*g_on_second_instance)(std::move(start->args), std::move(start->cwd));
        }
        (void)::send(connection->fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        break;
    }
    connection->watch = 0;  // this source ends by returning REMOVE
    close_connection(connection);
    return G_SOURCE_REMOVE;
}

// One wake-up can stand for several waiting connections, so it accepts until none is left.
gboolean on_listener_readable(gint /*fd*/, GIOCondition /*condition*/, gpointer /*data*/) {
    for (;;) {
        // On Linux an accepted socket does not inherit these flags from the listener, so they are
        // asked for again.
        const int fd = ::accept4(g_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // Usually EAGAIN, meaning that the queue is empty. Other errors also leave the
            // listener attached for the next wake-up.
            return G_SOURCE_CONTINUE;
        }
        // Turned away before a byte is read; the other side sees the connection close and stops
        // waiting.
        if (!peer_is_same_user(fd) || g_open_connections >= kMaxOpenConnections) {
            ::close(fd);
            continue;
        }
        // Created before its sources because both need the pointer as their data; their ids are
        // filled in right after.
        auto* connection = new Connection{fd, 0, 0, {}};
        ++g_open_connections;
        connection->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                          on_connection_readable, connection);
        connection->timeout = g_timeout_add(kConnectionTimeoutMs, on_connection_timeout, connection);
    }
}

}  // namespace

// Two starts meet only if they arrive at the same folder, so both need the same value of the
// variable. An unset, empty or relative value leads to the data folder.
std::filesystem::path single_instance_dir() {
    const char* runtime = std::getenv(kRuntimeDirVariable);
    if (runtime != nullptr && std::filesystem::path(runtime).is_absolute()) {
        return std::filesystem::path(runtime) / kFolderName;
    }
    return data_dir();
}

// True means that this start should end; false means that it goes on as the first instance, which
// includes the cases where the folder or the lock could not be used. It blocks the calling thread
// while another instance holds the lock and cannot be reached.
bool hand_over_to_running_instance() {
    const std::filesystem::path folder = single_instance_dir();
    std::string error;
    FileDescriptor dir(open_private_folder(folder, error));
    if (dir.fd < 0) {
        LOG_WARN(logging::kLib, "Instância única indisponível em {}: {}", folder.string(), error);
        return false;
    }
    const auto address = socket_address(dir.fd, folder);
    const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
    for (;;) {
        switch (try_lock(dir.fd, error)) {
            case LockOutcome::Taken:
                g_lock_held = true;
                // `dir` closes on return, which is fine by then: the socket is already bound and
                // the lock lives in its own descriptor.
                start_listening(dir.fd, folder);
                return false;
            case LockOutcome::Failed:
                LOG_WARN(logging::kLib, "Instância única indisponível em {}: {}", folder.string(), error);
                return false;
            case LockOutcome::HeldElsewhere:
                // Leaves the switch, not the loop; the attempt to reach the holder follows.
                break;
        }
        // Without a usable address there is nothing to connect to, and the rounds just wait for
        // the lock to come free.
        if (address && reach_first_instance(*address) == Reach::Delivered) {
            return true;
        }
        // The holder may be between taking the lock and listening, or on
        // its way out; either way the next round settles it.
        if (std::chrono::steady_clock::now() >= deadline) {
            // The lock is still held elsewhere, so this start ends undelivered rather than run
            // beside the holder.
            return true;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

// Meaningful once hand_over_to_running_instance has returned; before that it is false.
bool holds_single_instance_lock() {
    return g_lock_held;
}

// Without a listening socket this does nothing, and a second call keeps the first callback.
void serve_second_instances(SecondInstanceCallback on_second_instance) {
    if (g_listen_fd < 0 || g_on_second_instance != nullptr) {
        return;
    }
    g_on_second_instance = new SecondInstanceCallback(std::move(on_second_instance));
    // Starts that connected since the socket began listening are waiting in its queue and are
    // accepted as soon as the loop runs.
    g_unix_fd_add(g_listen_fd, G_IO_IN, on_listener_readable, nullptr);
}

}  // namespace murmo::shell
