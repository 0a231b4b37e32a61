#pragma once
// The main page hands the user's session tokens over after sign-in, after a
// restored session and after its own client renewed them.

#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "config/app_config.h"

namespace murmo::commands {

inline constexpr std::string_view kConfigNotLoaded = "Configuração não carregada — crie ~/.murmo/config.toml";

// Stores the tokens in `config` (none: no configuration was loaded) and the
// session file: both when a refresh token is given, even an empty one; else
// the access token alone. Logs "JWT atualizado ✓", never the tokens.
Result<void> store_page_tokens(AppConfig* config, std::string jwt, std::optional<std::string> refresh_token);

// Arguments `jwt` (text) and `refreshToken` (optional text); answers null.
CommandResult set_user_jwt(const shell::Invocation& call);
// The same, then warms the transcription function up without waiting.
CommandResult set_user_jwt_and_warmup(const shell::Invocation& call);

}  // namespace murmo::commands
