#pragma once
// Reading the arguments a page sent with a call, for the built-in operations
// and the program's own commands alike. Every failure is the argument error
// naming the key and the command; an arguments value that is not an object
// fails at the first key read. A required member that is null has the wrong
// kind; only an absent one is missing. Values are never quoted back: some of
// them are tokens.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace murmo::shell {

// What an argument error says was wrong.
inline constexpr std::string_view kArgumentMissing = "ausente";
inline constexpr std::string_view kExpectedText = "esperava um texto";
inline constexpr std::string_view kExpectedBoolean = "esperava um booleano";
inline constexpr std::string_view kExpectedUnsigned = "esperava um número inteiro não negativo";

using Arguments = nlohmann::ordered_json;

// A text that must be present.
Result<std::string> text_argument(const Arguments& args, std::string_view command, std::string_view key);
// A text that may be missing or null (none); an empty text is present.
Result<std::optional<std::string>> optional_text_argument(const Arguments& args, std::string_view command,
                                                          std::string_view key);
Result<bool> bool_argument(const Arguments& args, std::string_view command, std::string_view key);
Result<std::optional<bool>> optional_bool_argument(const Arguments& args, std::string_view command,
                                                   std::string_view key);
// A whole number of at least 0.
Result<uint64_t> unsigned_argument(const Arguments& args, std::string_view command, std::string_view key);

// The same for a call of one of the program's own commands.
Result<std::string> required_text(const Invocation& call, std::string_view key);
Result<std::optional<std::string>> optional_text(const Invocation& call, std::string_view key);
Result<bool> required_bool(const Invocation& call, std::string_view key);
Result<std::optional<bool>> optional_bool(const Invocation& call, std::string_view key);

}  // namespace murmo::shell
