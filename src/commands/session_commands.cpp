/*
 * Takes the session tokens out of a page call, stores them in the shared AppConfig and answers
 * null. Both commands go through store_from_call, which hands the parsed arguments and the
 * configuration to store_page_tokens. The warm-up variant starts its extra work only once storing
 * has succeeded.
 */
#include "commands/session_commands.h"

#include <utility>

#include "logging/logging.h"
#include "shell/arguments.h"
#include "warmup/warmup.h"

namespace murmo::commands {
namespace {

constexpr std::string_view kJwtKey = "jwt";
constexpr std::string_view kRefreshTokenKey = "refreshToken";

// Reads the arguments before anything else, so a call with bad arguments
// changes nothing; then stores.
Result<void> store_from_call(const shell::Invocation& call) {
    auto jwt = shell::required_text(call, kJwtKey);
    if (!jwt) {
        return make_error(jwt.error());
    }
    auto refresh_token = shell::optional_text(call, kRefreshTokenKey);
    if (!refresh_token) {
        return make_error(refresh_token.error());
    }
    // This local keeps the configuration alive while store_page_tokens borrows it as a raw
    // pointer; without one it passes null.
    const auto config = shell::try_state<AppConfig>();
    return store_page_tokens(config.get(), std::move(*jwt), std::move(*refresh_token));
}

}  // namespace

Result<void> store_page_tokens(AppConfig* config, std::string jwt, std::optional<std::string> refresh_token) {
    if (config == nullptr) {
        return make_error(std::string(kConfigNotLoaded));
    }
    // Presence decides, not content. Without a refresh token the held one stays, and
    // store_user_jwt saves it again beside the new access token.
    if (refresh_token) {
        set_session_tokens(*config, std::move(jwt), std::move(*refresh_token));
    } else {
        store_user_jwt(*config, std::move(jwt));
    }
    LOG_INFO(logging::kCommands, "JWT atualizado ✓");
    return {};
}

CommandResult set_user_jwt(const shell::Invocation& call) {
    auto stored = store_from_call(call);
    if (!stored) {
        return make_error(stored.error());
    }
    return nlohmann::ordered_json(nullptr);
}

CommandResult set_user_jwt_and_warmup(const shell::Invocation& call) {
    auto stored = store_from_call(call);
    if (!stored) {
        return make_error(stored.error());
    }
    spawn_warm_up();
    return nlohmann::ordered_json(nullptr);
}

}  // namespace murmo::commands
