#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/system_error.h"

extern char** environ;

namespace murmo {
namespace {

constexpr int kFirstDescriptorNotShared = 3;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Owns the spawn attributes and file actions until the start is over.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }

    int prepare() {
        if (int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
        actions_ready = true;
        if (int error = posix_spawnattr_init(&attributes); error != 0) return error;
        attributes_ready = true;
        if (int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            error != 0) {
            return error;
        }
        // Sockets, pipes and files of ours stay ours, close-on-exec or not.
        if (int error = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstDescriptorNotShared);
            error != 0) {
            return error;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int error = posix_spawnattr_setsigmask(&attributes, &none); error != 0) return error;
        if (int error = posix_spawnattr_setsigdefault(&attributes, &all); error != 0) return error;
        // A session of its own: it outlives us and our terminal.
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        return posix_spawnattr_setflags(&attributes, flags);
    }
};

}  // namespace

Result<void> start_detached_program(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) {
    SpawnSetup setup;
    if (int error = setup.prepare(); error != 0) return system_error(error);
    std::string program_text = program.string();
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn reports a failed exec as its result, so a program that
    // never ran is never taken for one that did.
    if (int error = posix_spawn(&child, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                environ);
        error != 0) {
        return system_error(error);
    }
    return {};
}

bool program_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.empty() || name.find('/') != std::string_view::npos) return false;
    std::string_view rest = path;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // An empty entry means the current folder.
        const std::filesystem::path candidate =
            std::filesystem::path(folder.empty() ? "." : std::string(folder)) / std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

Result<std::filesystem::path> own_executable_path() {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) return make_error(error.message());
    // A program file replaced while it runs still names its old path.
    if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    return std::filesystem::path(path);
}

}  // namespace murmo
