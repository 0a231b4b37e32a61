#pragma once
// Commands on the main window. They go through the shell's window operations,
// so they are exercised with a display (tests/integration).

#include "commands/dispatcher.h"

namespace murmo::commands {

inline constexpr std::string_view kWindowNotFound = "Janela não encontrada";

// Shows "main"; no restore or focus request of its own.
CommandResult show_window(const shell::Invocation& call);
// Hides "main" when visible (minimized counts as visible), else shows and focuses it.
CommandResult toggle_window(const shell::Invocation& call);

}  // namespace murmo::commands
