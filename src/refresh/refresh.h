#pragma once
// Keeping the session's access token valid: a background thread renews it
// before it expires, and the dictation asks for a renewal after the backend
// rejected it. One exchange of the refresh token runs at a time; a caller that
// arrives meanwhile waits for it and takes its result, because a refresh
// token spent twice revokes the session.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo {

inline constexpr std::chrono::seconds kFirstRefreshCheckDelay{3};
inline constexpr std::chrono::seconds kRefreshCheckPause{60};

// Starts the detached thread "jwt-refresh" running jwt_refresh_loop and
// returns at once.
void spawn_jwt_refresh();

// Checks the held access token after kFirstRefreshCheckDelay, then
// kRefreshCheckPause after the end of each check, and renews it when due.
[[noreturn]] void jwt_refresh_loop();

// One renewal, run on the caller's thread, which waits (never from a task
// of an asynchronous runtime). True when a new pair is held afterwards: the
// one received, or a newer one the main page handed over meanwhile. Logs its
// outcome; tells the main page of a new pair or of a revoked session.
bool refresh_jwt();

// The backend's token endpoint for the project at `supabase_url`.
std::string token_url(std::string_view supabase_url);

// The exchange itself on the shared client: the answer's body as JSON,
// whatever its status, or the client's error text.
Result<nlohmann::json> post_token_refresh(const std::string& url, const std::string& anon_key,
                                          const std::string& refresh_token);

}  // namespace murmo
