// The common thread settings, checked on real threads.
#include "base/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "logging/logging.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

// Values a thread reads about itself. stack_bytes stays 0 when the attributes cannot be read, so a
// lower bound above zero then fails instead of passing by chance.
struct SeenByThread {
    std::size_t stack_bytes = 0;
    std::string name;
};

// Must run on the thread being examined, because both lookups go through pthread_self().
SeenByThread look_at_this_thread() {
    SeenByThread seen;
    pthread_attr_t attributes;
    // pthread_getattr_np initialises the attributes only when it succeeds, so reading and
    // destroying them belong inside this branch.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &seen.stack_bytes);
        pthread_attr_destroy(&attributes);
    }
    // Linux thread names take at most 15 bytes and a terminating zero, so 32 is enough. The zero
    // fill leaves an empty name if the call fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    seen.name = name;
    return seen;
}

// The new thread measures itself and hands the result back through the promise. get() blocks until
// that has happened, and the measurement comes back by value.
SeenByThread spawn_and_look(std::string name) {
    std::promise<SeenByThread> seen;
    auto future = seen.get_future();
    spawn_thread(std::move(name), [&seen] { seen.set_value(look_at_this_thread()); });
    return future.get();
}

// Accepted is one optional plus sign followed by decimal digits that fit in 64 bits. Everything
// else, and an unset variable, gives the default. "0" counts as a number and is returned as 0, not
// replaced by the default.
TEST(ThreadSettings, StackSizeVariableParsing) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t expected;
    };
    const std::size_t fallback = kDefaultThreadStackBytes;
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"1048576", 1048576},
        {"+4194304", 4194304},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", fallback},  // one past 64 bits
        {"+", fallback},
        {"++5", fallback},
        {"-5", fallback},
        {" 5", fallback},
        {"5 ", fallback},
        {"5\n", fallback},
        {"0x10", fallback},
        {"1e6", fallback},
        {"1_000", fallback},
        {"4k", fallback},
        {"\xd9\xa3", fallback},  // ARABIC-INDIC DIGIT THREE is not a decimal digit here
        {"\xff", fallback},      // not UTF-8
    };
    // Pins the default itself at 2 * 1024 * 1024 bytes; the table compares against the constant
    // and would not notice a change to it.
    EXPECT_EQ(fallback, 2097152U);
    for (const Case& c : cases) {
        EXPECT_EQ(stack_size_from_variable(c.value), c.expected)
            << (c.value ? std::string(*c.value) : "(unset)");
    }
}

TEST(ThreadSettings, NamesAreCutToFifteenBytesOnCharacterBoundaries) {
    EXPECT_EQ(thread_name_for_kernel("tail-stop"), "tail-stop");
    // 17 bytes go in and the first 15 come out; the next name has exactly 15 and stays whole.
    EXPECT_EQ(thread_name_for_kernel("update-boot-check"), "update-boot-che");
    EXPECT_EQ(thread_name_for_kernel("fifteen-bytes!!"), "fifteen-bytes!!");
    // "é" would straddle the cut: it is dropped whole.
    EXPECT_EQ(thread_name_for_kernel("abcdefghijklmn\xc3\xa9xyz"), "abcdefghijklmn");
    EXPECT_EQ(thread_name_for_kernel(""), "");
}

TEST(ThreadSettings, SpawnedThreadGetsStackAndName) {
    const SeenByThread named = spawn_and_look("update-boot-check");
    EXPECT_EQ(named.name, "update-boot-che");
    EXPECT_GE(named.stack_bytes, common_thread_stack_size());
    // Up to 64 KiB above the requested size is accepted, which leaves room for rounding to whole
    // pages.
    EXPECT_LT(named.stack_bytes, common_thread_stack_size() + 64 * 1024);

    // Without a name the thread keeps the process's name.
    const SeenByThread unnamed = spawn_and_look("");
    // A new Linux thread inherits its creator's name, so the calling thread's own name is the
    // expected value.
    EXPECT_EQ(unnamed.name, look_at_this_thread().name);
}

// Runs in a fresh process started by the test below, where no thread has
// been spawned yet; skipped in an ordinary run.
TEST(ThreadSettingsFreshProcess, VariableIsReadAtTheFirstThreadOnly) {
    if (std::getenv("MURMO_TEST_FRESH_PROCESS") == nullptr) GTEST_SKIP() << "runs only in its own process";
    // The parent sets the variable to "+1048576", so 1 MiB is expected here, not the 2 MiB
    // default.
    const std::size_t first = spawn_and_look("first").stack_bytes;
    EXPECT_GE(first, 1048576U);
    EXPECT_LT(first, 1048576U + 64 * 1024);
    // The size was fixed by the first spawn: the second thread must match it, not the 8 MiB set
    // now.
    setenv(kMinStackVariable, "8388608", 1);
    EXPECT_EQ(spawn_and_look("second").stack_bytes, first);
}

TEST(ThreadSettings, MinStackVariableIsReadOncePerProcess) {
    // Fork alone would copy a stack size already read by earlier tests; the exec below starts with
    // fresh statics. The variables are set in the child only, so the parent's environment stays as
    // it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("MURMO_TEST_FRESH_PROCESS", "1", 1);
        setenv(kMinStackVariable, "+1048576", 1);
        execl("/proc/self/exe", "unit_base", "--gtest_filter=ThreadSettingsFreshProcess.*", nullptr);
        // Reached only if execl fails. _exit keeps the child from carrying on with the parent's
        // remaining tests.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadSettings, JoinedThreadHasExactStackAndRunsBeforeReturn) {
    SeenByThread seen;
    // No promise is needed here: the body writes to a local by reference, which works only because
    // the call returns after the thread is joined.
    EXPECT_TRUE(run_on_joined_thread(kContextThreadStackBytes, [&seen] { seen = look_at_this_thread(); }));
    EXPECT_GE(seen.stack_bytes, kContextThreadStackBytes);
    EXPECT_LT(seen.stack_bytes, kContextThreadStackBytes + 64 * 1024);
}

// A file that cannot be opened gives an empty string, so the polling below may start before the
// log exists.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A thread's exception must not take the process down; it is logged.
TEST(ThreadSettings, ExceptionLeavingBodyIsLogged) {
    testing::TempDir dir;
    const auto log_path = dir.path / "ulk.log";
    const std::string expected = "ERROR murmo_lib] Thread thrower encerrada por exceção: falhou de propósito";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logging::init_logging_with({"info", logging::ColourChoice::Never, log_path});
        spawn_thread("thrower", [] { throw std::runtime_error("falhou de propósito"); });
        // The message is written by another thread at an unknown moment, so the child flushes and
        // rereads up to 500 times, 10 ms apart, for about five seconds.
        for (int attempt = 0; attempt < 500; ++attempt) {
            logging::flush_log();
            if (read_text(log_path).find(expected) != std::string::npos) {
                _exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(log_path);
}

}  // namespace
}  // namespace murmo
