#pragma once
// The configuration state: the backend project from "config.toml" and the
// user's session tokens, shared by every thread that talks to the backend.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config_file.h"
#include "config/session_file.h"

namespace murmo {

// Each token has its own mutex, held only to copy or replace it. Writers of
// the token pair also hold session_write_lock() (always taken first), so the
// pair in memory and the pair in "session.json" come from the same update.
struct AppConfig {
    std::string supabase_url;  // exactly as configured, trailing "/" kept
    std::string anon_key;

    std::mutex user_jwt_mutex;
    std::optional<std::string> user_jwt;

    std::mutex refresh_token_mutex;
    std::optional<std::string> refresh_token;
};

// Where the transcription function lives under the project URL.
inline constexpr std::string_view kTranscribeFunctionPath = "/functions/v1/transcribe";

// The backend's transcription function for the current access token.
struct Endpoint {
    std::string url;
    std::string anon_key;
    std::string jwt;
};

std::unique_ptr<AppConfig> make_app_config(const MurmoConfigFile& file, std::optional<StoredSession> session);

// Copies of the tokens held now.
std::optional<std::string> current_user_jwt(AppConfig& config);
std::optional<std::string> current_refresh_token(AppConfig& config);

// Stores both tokens and writes the session file, every time.
void set_session_tokens(AppConfig& config, std::string jwt, std::string refresh_token);

// Stores the access token; writes the session file only when a refresh token
// is held (a session file needs both).
void store_user_jwt(AppConfig& config, std::string jwt);

// What became of a change made on behalf of one refresh token (a token
// exchange that spent it): it happens only while that token is still the one
// held, so a newer pair handed over meanwhile is never undone.
enum class SessionChange {
    Applied,
    Superseded,  // another refresh token is held now: nothing changed
    SignedOut,   // no refresh token is held any more: nothing changed
};

// Stores the new pair and writes the session file, as set_session_tokens.
SessionChange set_session_tokens_if_current(AppConfig& config, std::string_view spent_refresh_token,
                                            std::string jwt, std::string refresh_token);

// Forgets both tokens and deletes the session file (the backend revoked the
// session); a file that cannot be deleted is left as it is.
SessionChange clear_session_tokens_if_current(AppConfig& config, std::string_view spent_refresh_token);

// The project URL as the backend's addresses are built on it: every "/" at
// its end removed.
std::string without_trailing_slashes(std::string_view url);

// None while no access token is held; an empty token still gives an Endpoint.
std::optional<Endpoint> transcribe_endpoint(AppConfig& config);

}  // namespace murmo
