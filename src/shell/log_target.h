#pragma once

#include <string_view>

namespace murmo::shell {

// The shell's own log lines.
inline constexpr std::string_view kShellTarget = "murmo_lib::shell";

}  // namespace murmo::shell
