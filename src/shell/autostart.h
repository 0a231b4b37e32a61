#pragma once
// Start at log-on: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/murmo.desktop,
// that launches the running executable with no arguments.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo::shell {

// $XDG_CONFIG_HOME/autostart/murmo.desktop; ~/.config takes the place of an
// unset, empty or relative XDG_CONFIG_HOME.
Result<std::filesystem::path> autostart_entry_path();

// One Exec argument as a desktop entry's Exec value holds it: quoted as a
// whole with `"`, `` ` ``, `$` and `\` backslash-escaped inside the quotes and
// `%` doubled, then the value's own escapes applied (`\\`, `\n`, `\t`, `\r`).
// Fails for text that is not UTF-8 or holds another control character, which
// an entry cannot carry.
Result<std::string> desktop_exec_argument(std::string_view argument);

// The entry Murmo writes for the executable at `executable`.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable);

// True when the entry exists, launches this executable and is not switched off
// (Hidden=true or X-GNOME-Autostart-enabled=false).
Result<bool> autostart_is_enabled();

// Writes the entry whole (temporary file, then rename), mode 0600.
Result<void> enable_autostart();

}  // namespace murmo::shell
