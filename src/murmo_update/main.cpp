// murmo-update: installs a Debian package of a new Murmo and starts Murmo
// again. Murmo starts it, hands it the package, its own program file and
// process id, and ends. Asking for the administrator's consent is left to
// pkexec, which must find a living parent to ask on behalf of: that is why
// this small program waits here instead of Murmo.
//
//     murmo-update <package.deb> <murmo-program> <murmo-pid>
//
// The package is installed by `pkexec /usr/bin/apt-get install --yes`, which
// resolves dependencies and refuses a downgrade. Whatever apt did, the
// package and the private folder Murmo wrote it to are removed, and Murmo is
// started again once the old process has ended (a start while it lives
// would be handed to it and end at once).
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "updater/linux_profile.h"

extern char** environ;

namespace {

constexpr int kExpectedArguments = 3;
constexpr int kUsageFailure = 2;
constexpr int kInstallFailure = 1;
constexpr const char* kPackageTool = "/usr/bin/apt-get";
// Murmo ends right after starting us; this only bounds a wait that should
// never be long.
constexpr std::chrono::milliseconds kMurmoEndTimeout{60'000};

void report(const std::string& text) {
    std::fprintf(stderr, "murmo-update: %s\n", text.c_str());
}

bool parse_pid(std::string_view text, pid_t& pid) {
    if (text.empty() || text.size() > 9) return false;
    pid = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    return pid > 1;
}

// A handle on Murmo's process taken now, while it is still Murmo: a process
// id alone could name another program by the time we wait.
int open_process(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void wait_for_end(int process, pid_t pid) {
    if (process < 0) return;  // already gone
    pollfd ended{process, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&ended, 1, static_cast<int>(kMurmoEndTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) report("Murmo (pid " + std::to_string(pid) + ") did not end; starting it anyway");
}

// pkexec found through PATH; its status, or -1 when it could not run.
int run_package_tool(const std::string& package) {
    std::vector<std::string> words = {"pkexec", kPackageTool, "install", "--yes", package};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (const int error = ::posix_spawnp(&child, "pkexec", nullptr, nullptr, argv.data(), environ);
        error != 0) {
        report(std::string("cannot start pkexec: ") + std::strerror(error));
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    pid_t murmo_pid = 0;
    if (argc != kExpectedArguments + 1 || !parse_pid(argv[3], murmo_pid) || argv[1][0] != '/' ||
        argv[2][0] != '/') {
        std::fprintf(stderr,
                     "usage: murmo-update <package.deb> <murmo-program> <murmo-pid> (absolute paths)\n");
        return kUsageFailure;
    }
    const std::string package = argv[1];
    const std::filesystem::path murmo = argv[2];
    const int murmo_process = open_process(murmo_pid);

    const int status = run_package_tool(package);
    const bool installed = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!installed && status >= 0) report("the package tool did not install " + package);
    // Installed, refused or never started: nobody needs the package now.
    murmo::updater::remove_installer_package(package);

    wait_for_end(murmo_process, murmo_pid);
    if (murmo::Result<void> started = murmo::start_detached_program(murmo, {}); !started) {
        report("cannot start " + murmo.string() + ": " + started.error());
        return kInstallFailure;
    }
    return installed ? 0 : kInstallFailure;
}
