#pragma once

#include <functional>
#include <span>

#include "commands/dispatcher.h"
#include "shell/context.h"

namespace murmo {

// What a build adds to the program as it starts. The program users run adds
// nothing; the test build adds its own commands and pages.
struct ProgramAdditions {
    // Answered when no command of the program's own has the name.
    std::span<const commands::CommandEntry> commands;
    // Changes the shell's context before the shell starts.
    std::function<void(shell::ShellContext& context)> adjust_context;
};

// The executable's entry: calls run and nothing else.
[[noreturn]] void start_program();

// Brings the whole program up on the main thread and never returns.
[[noreturn]] void run(const ProgramAdditions& additions = {});

}  // namespace murmo
