// Starting a program that outlives us: what it inherits and what it does not.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "unit/scoped_env.h"

namespace murmo {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened yields an empty string rather than an error, so the poll below can
// read a report that is not there yet.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls up to 500 times, 10 ms apart, so about five seconds at most. The file existing is not
// enough: the shell creates it before the first line is written, and only the script's last
// command prints "done".
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 500; ++i) {
        if (fs::exists(path) && read_text(path).find("done") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(StartDetachedProgram, InheritsNothingButTheStandardOutputs) {
    testing::TempDir folder;
    const fs::path report = folder.path / "report";
    // A descriptor of ours without close-on-exec must not reach the program.
    const int leaked = open("/dev/null", O_RDONLY);
    // The lower bound rejects a failed open (-1) and also a number from 0 to 2, which the listing
    // below could not tell from a standard stream.
    ASSERT_GE(leaked, 3);
    // The shell's descriptors are listed by a plain command without a
    // redirection or a pipeline: for those the shell holds extra descriptors
    // of its own (a saved output, a pipe's ends) while the command starts.
    const std::string script = "exec >" + report.string() +
                               "; ls -1 /proc/$$/fd; echo end; readlink /proc/$$/fd/0; "
                               "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\"; echo done";
    // The script's "exec >" redirects the shell itself, so the later commands write to the report
    // without redirections of their own. "$$" stays the shell's pid even inside the command
    // substitution, and field 6 of its stat file is the session id.
    Result<void> started = start_detached_program("/bin/sh", {"-c", script});
    close(leaked);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_file(report));
    std::istringstream lines(read_text(report));
    std::string descriptors, line, input, ids;
    while (std::getline(lines, line) && line != "end") descriptors += line + " ";
    std::getline(lines, input);
    std::getline(lines, ids);
    EXPECT_EQ(descriptors, "0 1 2 ");
    EXPECT_EQ(input, "/dev/null");
    std::istringstream pid_and_session(ids);
    long pid = 0, session = 0;
    pid_and_session >> pid >> session;
    // A process leads its session exactly when its pid equals the session id. The next check adds
    // that this session is not the test's own.
    EXPECT_EQ(pid, session) << "not the leader of a session of its own";
    EXPECT_NE(session, getsid(0));
}

TEST(StartDetachedProgram, AProgramThatCannotRunIsReportedNotStarted) {
    testing::TempDir folder;
    const fs::path not_executable = folder.path / "script";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    chmod(not_executable.c_str(), 0644);
    // A folder passes an existence check, but executing it fails with the same text as a file
    // without execute bits.
    const std::pair<fs::path, std::string> cases[] = {
        {folder.path / "missing", "No such file or directory"},
        {not_executable, "Permission denied"},
        {folder.path, "Permission denied"},
    };
    for (const auto& [program, error] : cases) {
        Result<void> started = start_detached_program(program, {});
        ASSERT_FALSE(started) << program;
        EXPECT_EQ(started.error(), error) << program;
    }
}

TEST(ProgramInPath, FindsExecutablesOnly) {
    testing::TempDir folder;
    const fs::path tool = folder.path / "bin" / "tool";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::create_directories(folder.path / "bin" / "folder");
    std::ofstream(folder.path / "bin" / "plain") << "text\n";
    // Three entries have to be searched: a missing folder, an empty one between the two colons,
    // and the real one last.
    testing::ScopedEnv path("PATH", ("/nonexistent::" + (folder.path / "bin").string()).c_str());
    // The stream created the file without execute bits. The same name is found two lines later,
    // after only its mode has changed.
    EXPECT_FALSE(program_in_path("tool"));
    chmod(tool.c_str(), 0755);
    EXPECT_TRUE(program_in_path("tool"));
    EXPECT_FALSE(program_in_path("folder"));
    EXPECT_FALSE(program_in_path("plain"));
    EXPECT_FALSE(program_in_path("missing"));
    EXPECT_FALSE(program_in_path("bin/tool"));
    EXPECT_FALSE(program_in_path(""));
}

TEST(OwnExecutablePath, IsThisTestProgram) {
    Result<fs::path> path = own_executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "unit_platform");
}

}  // namespace
}  // namespace murmo
