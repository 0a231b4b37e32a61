#pragma once
// Starting another program that outlives us, and where our own program file
// lives.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmo {

// Starts `program` with `args` (not counting the program itself) in a
// session of its own, with standard input from /dev/null, standard output
// and error shared with ours, no other descriptor of ours, every signal at
// its default and none blocked. Returns once the program runs, or the
// system's error text when it could not be started (a missing or
// non-executable file included).
Result<void> start_detached_program(const std::filesystem::path& program,
                                    const std::vector<std::string>& args);

// Whether an executable file of this name is found through PATH.
bool program_in_path(std::string_view name);

// The file of the running program, as the system knows it.
Result<std::filesystem::path> own_executable_path();

}  // namespace murmo
