#pragma once
// The set-up step: where the running program is wired together once the
// shell's loop is ready and both windows exist. Also the main window's close
// handler and the answer to a second start.

#include <string>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace murmo {

// Runs once on the main thread; an error ends the program.
Result<void> setup_app();

// Makes sure Murmo starts at log-on; never switches it off.
void ensure_autostart();

// Sizes and places "overlay" as the idle orb on its monitor, then
// unminimizes and shows it without giving it the focus.
void place_and_show_overlay();

// Closing "main" only hides it: the program lives on in the tray.
void on_main_window_event(shell::WindowEvent& event);
void attach_main_window_handler();

// Another start of Murmo was handed to this one: bring "main" forward. The
// other start's arguments and folder are not used.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace murmo
