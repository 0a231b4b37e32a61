#include "logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/file_descriptor.h"
#include "base/private_file.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "base/write_all.h"
#include "logging/filter.h"
#include "logging/line.h"

namespace murmo::logging {
namespace {

constexpr const char* kFilterVariable = "MURMO_LOG";
constexpr const char* kColourVariable = "MURMO_LOG_STYLE";
constexpr std::string_view kDefaultFilter = "info";

// Tested only at start; a file that grows past it during a run keeps growing.
constexpr off_t kMaxLogBytesAtStart = 2'000'000;
constexpr mode_t kLogFileMode = 0600;

struct Logger {
    std::vector<Directive> directives;
    bool colour = false;
    std::mutex sink_lock;  // guards fd and every write to it
    int fd = STDERR_FILENO;
    bool owns_fd = false;
};

// Never destroyed: detached threads may still log while the process exits.
Logger& logger() {
    static auto* instance = new Logger;
    return *instance;
}

std::string filter_from_environment() {
    const char* value = std::getenv(kFilterVariable);
    if (value == nullptr || !is_valid_utf8(value)) return std::string(kDefaultFilter);
    return value;
}

ColourChoice colour_from_environment() {
    const char* value = std::getenv(kColourVariable);
    if (value == nullptr) return ColourChoice::Auto;
    std::string_view choice = value;
    if (choice == "always") return ColourChoice::Always;
    if (choice == "never") return ColourChoice::Never;
    return ColourChoice::Auto;
}

bool stderr_is_colour_terminal() {
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) == 1 && term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

bool colour_wanted(ColourChoice choice, bool to_file) {
    switch (choice) {
        case ColourChoice::Always:
            return true;
        case ColourChoice::Never:
            return false;
        case ColourChoice::Auto:
            return !to_file && stderr_is_colour_terminal();
    }
    return false;
}

void empty_if_oversized(const std::filesystem::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || info.st_size <= kMaxLogBytesAtStart) return;
    const FileDescriptor emptied(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode));
}

// O_APPEND makes every write land at the current end, even with another
// process appending to the same file.
int open_log_file(const std::filesystem::path& path) {
    ensure_private_folder(path.parent_path());
    empty_if_oversized(path);
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
}

void log_thread_failure(std::string_view thread_name, std::optional<std::string_view> what) {
    const std::string_view shown = thread_name.empty() ? std::string_view("sem nome") : thread_name;
    if (what) {
        LOG_ERROR(kLib, "Thread {} encerrada por exceção: {}", shown, *what);
    } else {
        LOG_ERROR(kLib, "Thread {} encerrada por exceção desconhecida", shown);
    }
}

}  // namespace

void write_record(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Off || !level_may_pass(level)) return;
    Logger& log = logger();
    if (!filter_allows(log.directives, level, target)) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::string line = format_line(level, target, message, log.colour, now);
    std::lock_guard guard(log.sink_lock);
    // A record that cannot be written is lost; the program goes on.
    (void)write_all(log.fd, line);
}

void init_logging(std::optional<std::filesystem::path> file) {
    LogSettings settings;
    settings.filter = filter_from_environment();
    settings.colour = colour_from_environment();
    settings.file = std::move(file);
    init_logging_with(settings);
}

// Also replaces an earlier sink, which lets tests set up the log anew; no
// other thread may be logging meanwhile.
void init_logging_with(const LogSettings& settings) {
    Logger& log = logger();
    std::lock_guard guard(log.sink_lock);
    if (log.owns_fd) close(log.fd);
    int fd = settings.file ? open_log_file(*settings.file) : -1;
    log.owns_fd = fd >= 0;
    log.fd = log.owns_fd ? fd : STDERR_FILENO;
    log.colour = colour_wanted(settings.colour, log.owns_fd);
    log.directives = parse_filter(settings.filter);
    g_max_level.store(static_cast<int>(most_verbose_level(log.directives)), std::memory_order_relaxed);
    set_thread_failure_report(log_thread_failure);
}

// Lines go out with write(2) and are never buffered; taking the lock only
// waits for a line another thread is writing right now.
void flush_log() {
    std::lock_guard guard(logger().sink_lock);
}

}  // namespace murmo::logging
