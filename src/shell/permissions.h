#pragma once
// Which built-in operations a page may call, and the refusal texts.

#include <optional>
#include <string>
#include <string_view>

#include "shell/context.h"

namespace murmo::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The program's grant table: every granted operation for both windows, from
// our own pages only.
PagePermissions program_page_permissions();

// The refusal text for a call named `name` from the page of window
// `window_label`, or nothing when the call may go on. Names without the
// "plugin:" prefix are the program's own commands and pass unless the table
// governs them.
std::optional<std::string> refuse_call(const PagePermissions& permissions, std::string_view name,
                                       std::string_view window_label, bool local_origin);

// "window" for "plugin:window|minimize"; empty when `name` is no built-in
// operation name.
std::string_view plugin_module(std::string_view name);

// Glob match over window labels: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace murmo::shell
