/*
 * Runs a Python server as a child process and drives it over HTTP from a test. Construction blocks
 * until the child prints a JSON line with its port, so a finished object has a port to build
 * addresses from. Configuring and reading back requests or counts all go through one blocking curl
 * call, which throws on failure. The child's process id and the read end of its output pipe belong
 * to the object, and stopping it gives up both. The free functions at the end build an answer for
 * the configuration and read a header from a recorded request.
 */
#pragma once
// Starts tests/fake_backend/server.py on 127.0.0.1 for one test (or suite)
// and talks to its control routes. The server ends with this object.
//
//     FakeBackend backend;                         // MURMO_SOURCE_DIR finds the script
//     backend.configure({{"transcribe", {{"status", 500}}}});
//     ... requests to backend.url("/functions/v1/transcribe") ...
//     EXPECT_EQ(backend.stats()["connections"], 1);

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace murmo::testing {

class FakeBackend {
  public:
    static constexpr std::chrono::milliseconds kStartTimeout{10'000};

    // `source_dir`: the repository's root; empty means $MURMO_SOURCE_DIR.
    explicit FakeBackend(std::filesystem::path source_dir = {},
                         const nlohmann::json& initial_config = nullptr) {
        // An explicit directory wins; the environment is consulted only when none is given.
        if (source_dir.empty()) {
            const char* from_env = std::getenv("MURMO_SOURCE_DIR");
            if (from_env == nullptr) throw std::runtime_error("MURMO_SOURCE_DIR is not set");
            source_dir = from_env;
        }
        start(source_dir / "tests" / "fake_backend" / "server.py");
        // Applied once the port is known, so the server has this configuration before the test can
        // send its first request.
        if (!initial_config.is_null()) configure(initial_config);
    }
    // A copy would hold the same process id and descriptor, and both objects would stop and close
    // them.
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;
    ~FakeBackend() { stop(); }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base_url() + path; }

    // Merges `values` into the server's configuration (top-level members replace).
    void configure(const nlohmann::json& values) { control("POST", "/_test/config", values.dump()); }
    // What the backend routes received, oldest first.
    nlohmann::json requests() { return nlohmann::json::parse(control("GET", "/_test/requests", "")); }
    // Those of them sent to `path` with `method` (any method when empty).
    std::vector<nlohmann::json> requests_to(std::string_view method, std::string_view path) {
        std::vector<nlohmann::json> found;
        // requests() returns a fresh copy of the log, so moving entries out of it leaves the
        // server's record untouched.
        for (nlohmann::json& request : requests()) {
            if (request["path"] == path && (method.empty() || request["method"] == method)) {
                found.push_back(std::move(request));
            }
        }
        return found;
    }
    // {"connections": N, "requests": N}: control traffic is not counted.
    nlohmann::json stats() { return nlohmann::json::parse(control("GET", "/_test/stats", "")); }

    // Can be called repeatedly: the fields go back to -1, so the destructor finds nothing left
    // after an explicit stop. The pid_ > 0 test matters because kill(-1) would signal every
    // process the user may signal.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waits until the server is gone and reaps it, so no zombie stays behind.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdout_fd_ >= 0) {
            close(stdout_fd_);
            stdout_fd_ = -1;
        }
    }

  private:
    void start(const std::filesystem::path& script) {
        int pipe_fds[2];
        // Close-on-exec, so that no other child started meanwhile keeps the pipe open.
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output does not inherit close-on-exec, so it is the one pipe
        // end the server keeps.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        std::string python = "python3";
        std::string script_text = script.string();
        // posix_spawnp wants mutable char pointers; they point into the two strings above, which
        // must outlive the call.
        std::vector<char*> argv = {python.data(), script_text.data(), nullptr};
        const int error = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a server that dies early shows as end of file
        // instead of using up the whole timeout.
        close(pipe_fds[1]);
        stdout_fd_ = pipe_fds[0];
        if (error != 0) {
            // The value of pid_ is unspecified after a failed spawn, so it must not be left for
            // stop() to signal.
            pid_ = -1;
            throw std::runtime_error("cannot start python3");
        }
        const std::optional<std::string> line = read_first_line();
        if (!line) {
            // The destructor does not run when the constructor throws, so the child has to be
            // ended here.
            stop();
            throw std::runtime_error("the fake backend did not report its port");
        }
        port_ = nlohmann::json::parse(*line).at("port").get<int>();
    }

    // Gives the line without its newline, or none on end of file, a read error or the timeout.
    std::optional<std::string> read_first_line() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{stdout_fd_, POLLIN, 0};
            // Waiting in slices of 100 ms brings the loop back to the deadline check even when the
            // server stays silent.
            if (poll(&ready, 1, 100) <= 0) continue;
            char c = 0;
            if (read(stdout_fd_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }

    // curl may deliver a body in several pieces, so each is appended. Returning anything but the
    // full byte count would make curl abort the transfer.
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    std::string control(const char* method, const std::string& path, const std::string& body) {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
        std::string answer;
        const std::string target = url(path);
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        // Keeps curl from using signals for its timeouts, which could disturb a test with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        if (std::string(method) == "POST") {
            // The size must be set before COPYPOSTFIELDS, which otherwise measures the body with
            // strlen. Without the POST options curl sends a GET, and body is ignored.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        // Both checks are needed: curl reports CURLE_OK for an answer such as 404, and status
        // stays 0 when no answer came.
        if (code != CURLE_OK || status != 200) {
            throw std::runtime_error(std::string("fake backend control failed: ") + curl_easy_strerror(code));
        }
        return answer;
    }

    pid_t pid_ = -1;
    // Stays open after the port line, because a server writing to a pipe without a reader would
    // get an error.
    int stdout_fd_ = -1;
    int port_ = 0;
};

// The value of header `name` in a request as requests() lists it; none when
// the request had no such header.
// The transcription function's good answer carrying `text`.
inline nlohmann::json transcription_answer(std::string_view raw_text, std::string_view final_text,
                                           int duration_ms = 321) {
    // nlohmann turns a list of pairs that start with a string into an object, so this is an object
    // with "status" and "json", the latter holding the answer's body.
    return {{"status", 200},
            {"json",
             {{"raw_text", raw_text},
              {"final_text", final_text},
              {"duration_ms", duration_ms},
              {"whisper_only", false}}}};
}

// Headers are [name, value] pairs. The name must match in case as well, and the first match wins
// when a header is repeated.
inline std::optional<std::string> header_of(const nlohmann::json& request, std::string_view name) {
    for (const nlohmann::json& header : request["headers"]) {
        if (header[0] == name) return header[1].get<std::string>();
    }
    return std::nullopt;
}

}  // namespace murmo::testing
