#pragma once
// Fixtures shared by the config tests: a throw-away home folder, a log file
// to read lines back from, and a way to rerun one test in a fresh process
// (for state that lives once per process: the key cache, the one-time warning).

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"

extern char** environ;

namespace murmo::testing {

// Set by tests/unit/config/with-keyring.sh: a real Secret Service is running.
inline bool keyring_available() {
    return std::getenv("MURMO_TEST_KEYRING") != nullptr;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline unsigned file_mode(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777U;
}

inline std::size_t count_occurrences(const std::string& haystack, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// A fresh $HOME for the test (restored afterwards). Unless a test keyring is
// running, the session bus points nowhere, so no desktop keyring of the
// machine running the tests is ever touched.
class TempHome {
  public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murmo-config-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        remember("HOME");
        ::setenv("HOME", root_.c_str(), 1);
        if (!keyring_available()) {
            remember("DBUS_SESSION_BUS_ADDRESS");
            remember("XDG_RUNTIME_DIR");
            const std::string nowhere = "unix:path=" + (root_ / "no-bus").string();
            ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        log_path_ = root_ / "test.log";
        logging::init_logging_with({"debug", logging::ColourChoice::Never, log_path_});
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome() {
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / ".murmo"; }
    std::string log() const { return read_text(log_path_); }

  private:
    void remember(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::filesystem::path root_;
    std::filesystem::path log_path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ChildRun {
    int exit_code = -1;
    std::string output;
};

// Runs `command` with `extra_env` added, capturing standard output and error.
inline ChildRun run_process(std::vector<std::string> command, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_storage.emplace_back(*entry);
    }
    env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& entry : env_storage) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : command) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::string output_pattern = (std::filesystem::temp_directory_path() / "murmo-child-XXXXXX").string();
    const int output_fd = ::mkstemp(output_pattern.data());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    pid_t pid = 0;
    ChildRun run;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(output_fd);
    run.output = read_text(output_pattern);
    std::filesystem::remove(output_pattern);
    return run;
}

inline std::string self_executable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Set in a process started by run_test_in_fresh_process.
inline bool in_fresh_process() {
    return std::getenv("MURMO_TEST_FRESH_PROCESS") != nullptr;
}

// Reruns this test binary limited to `test_name`, in a new process.
inline ChildRun run_test_in_fresh_process(const std::string& test_name,
                                          std::vector<std::string> extra_env = {}) {
    extra_env.emplace_back("MURMO_TEST_FRESH_PROCESS=1");
    return run_process({self_executable(), "--gtest_filter=" + test_name}, extra_env);
}

}  // namespace murmo::testing
