#pragma once
// What the test build's commands read of a window beyond the shell's own
// operations: what the X server shows of it and what its page's scripts
// see.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo::test_build {

// Whether the window is shown as the X server and the window manager see
// it, whatever the toolkit believes: mapped, or iconified.
Result<bool> is_shown_on_screen(std::string_view label);

// Evaluates the script `expression` in the page of window `label` and gives
// its value as JSON (undefined as null), or the script's exception as the
// error. Waits for the page at most this long. Never on the main thread,
// which must stay free to run the script.
inline constexpr std::chrono::milliseconds kPageScriptTimeout{5000};
Result<nlohmann::ordered_json> evaluate_page_script(std::string_view label, const std::string& expression);

}  // namespace murmo::test_build
