#pragma once
// Reading a command's arguments from the object a page sent. Every failure is
// the shell's argument error naming the key and the command; an arguments
// value that is not an object fails at the first key read. Values are never
// quoted back: some of them are tokens.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace murmo::commands {

// A text that must be present.
Result<std::string> required_text(const shell::Invocation& call, std::string_view key);
// A text that may be missing or null (none); an empty text is present.
Result<std::optional<std::string>> optional_text(const shell::Invocation& call, std::string_view key);
Result<bool> required_bool(const shell::Invocation& call, std::string_view key);
Result<std::optional<bool>> optional_bool(const shell::Invocation& call, std::string_view key);

}  // namespace murmo::commands
