// The log as the program writes it: real files, real processes, real stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "logging/logging.h"
#include "unit/scoped_env.h"

namespace murmo::logging {
namespace {

namespace fs = std::filesystem;

// The target is optional because a record without one reads "DEBUG] ". Continuation lines start
// with blanks and so do not match.
const std::regex kLineStart(
    R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z (ERROR|WARN |INFO |DEBUG|TRACE)( [^ \]]+)?\] )");

// A file that cannot be opened gives an empty string, so callers notice it through their checks on
// the text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A closing line feed adds no empty entry: "a\n" is one line. A last piece without a line feed
// still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using murmo::testing::ScopedEnv;

// Runs `body` with standard error sent to `capture`.
template <typename Body>
void with_stderr_to(const fs::path& capture, Body body) {
    // Keeps the real standard error reachable, since the dup2 below replaces descriptor 2 for the
    // whole process until it is put back.
    int saved = dup(STDERR_FILENO);
    int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    body();
    dup2(saved, STDERR_FILENO);
    close(saved);
}

// The logger is shared by the whole process, so each test sets it up anew and writes only below
// its own temporary folder.
class LogSink : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place. The string must therefore be writable, and dir_ is
        // taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "murmo-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Points the logger away from dir_ before the folder is removed, and leaves it off for the
        // next test.
        init_logging_with(LogSettings{"off", ColourChoice::Never, std::nullopt});
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(LogSink, WritesRecordLinesIntoNewFolders) {
    fs::path file = dir_ / "perfil" / ".murmo" / "ulk.log";
    // Neither "perfil" nor ".murmo" exists yet: setting up the logger has to create both.
    init_logging_with(LogSettings{"debug", ColourChoice::Auto, file});
    LOG_INFO(kLib, "Murmo {} iniciado", "0.1.16");
    LOG_ERROR(kConfig, "config.toml inválido:\n{}", "linha 3");
    LOG_DEBUG("", "sem alvo");
    flush_log();

    auto lines = lines_of(read_file(file));
    // Three records make four lines, as the error's message spans two.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_search(lines[0], kLineStart)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" INFO  murmo_lib] Murmo 0.1.16 iniciado")) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], kLineStart)) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" ERROR murmo_lib::config] config.toml inválido:")) << lines[1];
    EXPECT_EQ(lines[2], "    linha 3");
    EXPECT_TRUE(std::regex_search(lines[3], kLineStart)) << lines[3];
    EXPECT_TRUE(lines[3].ends_with("Z DEBUG] sem alvo")) << lines[3];

    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogSink, FilterComesFromTheEnvironment) {
    // An empty filter differs from an unset one: unset lets info and above through, empty lets
    // only errors through.
    struct Case {
        const char* filter;  // nullptr: unset
        std::vector<std::string> written;
    };
    const std::vector<Case> cases{
        {nullptr, {"início", "falha"}},
        {"\xff\xfe", {"início", "falha"}},  // not UTF-8: as if unset
        {"", {"falha"}},
        {"debug", {"depuração", "início", "falha"}},
        {"murmo_lib::audio=debug", {"depuração"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh home for each case keeps earlier records out of the comparison. HOME must be set
        // before log_file_path() is called, as the log is expected below it.
        fs::path home = dir_ / std::to_string(n++);
        ScopedEnv env_home("HOME", home.c_str());
        ScopedEnv env_filter("MURMO_LOG", c.filter);
        init_logging(log_file_path());
        LOG_DEBUG(kAudio, "depuração");
        LOG_INFO(kLib, "início");
        LOG_ERROR(kConfig, "falha");

        std::vector<std::string> written;
        // There is no flush_log() before this read, so the records must be readable in the file
        // once the macros return.
        for (const auto& line : lines_of(read_file(home / ".murmo" / "ulk.log"))) {
            // The message starts after the last "] ", so the test messages must not contain that
            // pair themselves.
            written.push_back(line.substr(line.rfind("] ") + 2));
        }
        EXPECT_EQ(written, c.written) << (c.filter ? c.filter : "(unset)");
    }
}

TEST_F(LogSink, ColourCodesReachTheFileOnlyWhenAlways) {
    struct Case {
        const char* style;  // nullptr: unset
        bool coloured;
    };
    int n = 0;
    // The style is matched by exact case: "ALWAYS" gives no colour, while level names in a filter
    // may be in any case.
    for (const auto& c : {Case{nullptr, false}, Case{"always", true}, Case{"never", false},
                          Case{"ALWAYS", false}, Case{"auto", false}}) {
        fs::path home = dir_ / std::to_string(n++);
        ScopedEnv env_home("HOME", home.c_str());
        ScopedEnv env_filter("MURMO_LOG", nullptr);
        ScopedEnv env_style("MURMO_LOG_STYLE", c.style);
        init_logging(log_file_path());
        LOG_WARN(kLib, "aviso");
        std::string text = read_file(home / ".murmo" / "ulk.log");
        // Without this, an empty file would pass for one without colour codes.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << (c.style ? c.style : "(unset)");
    }
}

TEST_F(LogSink, OversizedFileIsEmptiedAtStart) {
    // The limit itself is still allowed: 2,000,000 bytes are kept, 2,000,001 are emptied.
    constexpr std::uintmax_t kLimit = 2'000'000;
    for (std::uintmax_t size : {kLimit, kLimit + 1}) {
        fs::path file = dir_ / std::to_string(size) / "ulk.log";
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the full size is on disk
        // before the logger looks at it.
        std::ofstream(file, std::ios::binary) << std::string(size, 'x');
        init_logging_with(LogSettings{"info", ColourChoice::Never, file});
        LOG_INFO(kLib, "Murmo");
        std::string text = read_file(file);
        if (size > kLimit) {
            EXPECT_EQ(lines_of(text).size(), 1u);
            EXPECT_TRUE(text.starts_with("[")) << "file of " << size << " bytes kept";
        } else {
            // The old content has no line feed, so the new record follows the last x on the same
            // line.
            EXPECT_EQ(text.substr(0, size), std::string(size, 'x'));
            EXPECT_TRUE(text.ends_with("] Murmo\n"));
        }
    }
}

TEST_F(LogSink, TwoProcessesAppendWithoutLosingLines) {
    constexpr int kProcesses = 2;
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 500;
    // Long lines make a torn or mixed write show up as a wrong start or end.
    const std::string padding(300, '.');
    fs::path file = dir_ / ".murmo" / "ulk.log";

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set up after the fork, so each process opens the file for itself, and both may be
            // creating ".murmo" at once.
            init_logging_with(LogSettings{"info", ColourChoice::Never, file});
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kLinesPerThread; ++i) LOG_INFO(kLib, "{} {} {} {}", p, t, i, padding);
                });
            }
            for (auto& thread : threads) thread.join();
            flush_log();
            // Ends the child here. Running on would take it into the parent's checks and into
            // TearDown, which deletes the folder both processes use.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The file is read only after both children have ended with status 0, which also shows that
    // neither crashed.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto lines = lines_of(read_file(file));
    // 2 processes x 4 threads x 500 lines = 4000 lines.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kThreads * kLinesPerThread));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_search(line, kLineStart)) << line;
        ASSERT_TRUE(line.ends_with(padding)) << line;
        seen.insert(line.substr(line.rfind("] ") + 2));
    }
    // Process, thread and index make each message unique. With the count already right, no repeats
    // means that none was lost and another doubled.
    EXPECT_EQ(seen.size(), lines.size());
}

TEST_F(LogSink, UnusableFileFallsBackToStandardError) {
    // A plain file where a folder is needed makes creating ".murmo" below it fail.
    std::ofstream(dir_ / "arquivo") << "não é pasta";
    struct Case {
        fs::path file;
        ColourChoice colour;
        bool coloured;
    };
    // Auto gives no colour here because standard error is a regular file during the capture, while
    // Always colours it all the same.
    for (const auto& c : {Case{dir_, ColourChoice::Auto, false},  // a folder cannot be opened for writing
                          Case{dir_ / "arquivo" / ".murmo" / "ulk.log", ColourChoice::Never, false},
                          Case{dir_, ColourChoice::Always, true}}) {
        fs::path capture = dir_ / "stderr.txt";
        // Both set-ups run inside the capture, so anything they print would be counted too. The
        // capture file is truncated on opening, so each case sees only its own output.
        with_stderr_to(capture, [&] {
            init_logging_with(LogSettings{"info", c.colour, c.file});
            LOG_WARN(kConfig, "para o stderr");
            init_logging_with(LogSettings{"off", ColourChoice::Never, std::nullopt});
        });
        std::string text = read_file(capture);
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.coloured) << text;
        text = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
        // Exactly one line: the fallback adds no notice of its own.
        EXPECT_EQ(lines_of(text).size(), 1u) << c.file;
        EXPECT_TRUE(text.ends_with(" WARN  murmo_lib::config] para o stderr\n")) << text;
    }
    // The failed set-up must leave the obstructing file in place, not turn it into a folder.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "arquivo"));
}

}  // namespace
}  // namespace murmo::logging
