#pragma once
// Every thread Murmo starts goes through here, so all of them get the same
// stack reservation, naming and last-resort error handling. Threads are
// detached: the program never joins or stops its background work.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmo {

inline constexpr std::size_t kDefaultThreadStackBytes = std::size_t{2} * 1024 * 1024;
inline constexpr std::size_t kContextThreadStackBytes = std::size_t{8} * 1024 * 1024;
inline constexpr const char* kMinStackVariable = "MURMO_MIN_STACK";
// The kernel's limit for a thread name, without the terminating NUL.
inline constexpr std::size_t kThreadNameMaxBytes = 15;

// The stack size that a value of MURMO_MIN_STACK asks for: plain decimal
// bytes with an optional leading "+"; none (unset), empty or anything else
// gives kDefaultThreadStackBytes.
std::size_t stack_size_from_variable(std::optional<std::string_view> value);

// MURMO_MIN_STACK, read once per process at the first call.
std::size_t common_thread_stack_size();

// `name` cut to what the kernel keeps, never inside a UTF-8 sequence.
std::string thread_name_for_kernel(std::string_view name);

// Starts a detached thread with the common stack size, named `name` unless
// it is empty. An exception leaving `body` goes to the thread failure report.
// When the thread cannot be created the program ends at once, with
// "<name> thread: <reason>" on standard error.
void spawn_thread(std::string name, std::function<void()> body);

// Told of an exception that ended a spawned thread: the thread's name (empty
// when it has none) and the exception's what(), none when it had none.
using ThreadFailureReport = void (*)(std::string_view thread_name, std::optional<std::string_view> what);

// The log installs itself here; until then such an exception is dropped.
void set_thread_failure_report(ThreadFailureReport report);

// Runs `body` on a thread with a stack of exactly `stack_bytes` and waits for
// it. False when the thread could not be created (body not run).
bool run_on_joined_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace murmo
