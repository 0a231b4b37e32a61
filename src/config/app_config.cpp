/*
 * Holds the session tokens in memory and keeps the session file in step with them. Every change
 * takes session_write_lock() first, then each token's own mutex briefly, one after the other, and
 * touches the file last. Readers take only the token's mutex, so they never wait for the file. The
 * conditional changes compare the held refresh token under the same write lock, so a late renewal
 * cannot overwrite newer tokens.
 */
#include "config/app_config.h"

#include <string_view>
#include <utility>

namespace murmo {
namespace {

template <typename Value>
void replace_locked(std::mutex& mutex, std::optional<Value>& slot, std::optional<Value> value) {
    std::lock_guard lock(mutex);
    slot = std::move(value);
}

// Returns a copy, made before the guard is released; a reference would let the caller read the
// slot unlocked.
template <typename Value>
std::optional<Value> copy_locked(std::mutex& mutex, const std::optional<Value>& slot) {
    std::lock_guard lock(mutex);
    return slot;
}

// Under session_write_lock().
void store_pair_locked(AppConfig& config, std::string jwt, std::string refresh_token) {
    // Both tokens are copied into memory here because the originals are moved into the stored
    // session below.
    replace_locked(config.user_jwt_mutex, config.user_jwt, std::optional<std::string>(jwt));
    replace_locked(config.refresh_token_mutex, config.refresh_token,
                   std::optional<std::string>(refresh_token));
    persist_session_locked(StoredSession{std::move(jwt), std::move(refresh_token)});
}

}  // namespace

// "P//" becomes "P", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

std::unique_ptr<AppConfig> make_app_config(const MurmoConfigFile& file,
                                           std::optional<StoredSession> session) {
    // No locks are needed yet, as nothing else can reach the object before it is returned.
    auto config = std::make_unique<AppConfig>();
    config->supabase_url = file.supabase.project_url;
    config->anon_key = file.supabase.anon_key;
    if (session) {
        config->user_jwt = std::move(session->user_jwt);
        config->refresh_token = std::move(session->refresh_token);
    }
    return config;
}

std::optional<std::string> current_user_jwt(AppConfig& config) {
    return copy_locked(config.user_jwt_mutex, config.user_jwt);
}

std::optional<std::string> current_refresh_token(AppConfig& config) {
    return copy_locked(config.refresh_token_mutex, config.refresh_token);
}

void set_session_tokens(AppConfig& config, std::string jwt, std::string refresh_token) {
    std::lock_guard pair(session_write_lock());
    store_pair_locked(config, std::move(jwt), std::move(refresh_token));
}

void store_user_jwt(AppConfig& config, std::string jwt) {
    std::lock_guard pair(session_write_lock());
    replace_locked(config.user_jwt_mutex, config.user_jwt, std::optional<std::string>(jwt));
    std::optional<std::string> refresh_token = current_refresh_token(config);
    // The file holds tokens as a pair, so without a refresh token the new access token stays in
    // memory only and the file is left as it was.
    if (!refresh_token) {
        return;
    }
    persist_session_locked(StoredSession{std::move(jwt), std::move(*refresh_token)});
}

namespace {

// Under session_write_lock(), so no hand-over can slip in between.
SessionChange held_token_check(AppConfig& config, std::string_view spent_refresh_token) {
    const std::optional<std::string> held = current_refresh_token(config);
    if (!held) {
        return SessionChange::SignedOut;
    }
    // With "r1" spent: still holding "r1" gives Applied, holding "r2" from a newer sign-in gives
    // Superseded. Applied here means the caller may go ahead; nothing has changed yet.
    return *held == spent_refresh_token ? SessionChange::Applied : SessionChange::Superseded;
}

}  // namespace

SessionChange set_session_tokens_if_current(AppConfig& config, std::string_view spent_refresh_token,
                                            std::string jwt, std::string refresh_token) {
    // Held across both check and store; releasing it in between would let another hand-over land
    // and then be overwritten.
    std::lock_guard pair(session_write_lock());
    const SessionChange change = held_token_check(config, spent_refresh_token);
    if (change != SessionChange::Applied) {
        return change;
    }
    store_pair_locked(config, std::move(jwt), std::move(refresh_token));
    return change;
}

SessionChange clear_session_tokens_if_current(AppConfig& config, std::string_view spent_refresh_token) {
    std::lock_guard pair(session_write_lock());
    const SessionChange change = held_token_check(config, spent_refresh_token);
    if (change != SessionChange::Applied) {
        return change;
    }
    // The type is spelled out because it cannot be deduced from std::nullopt.
    replace_locked<std::string>(config.user_jwt_mutex, config.user_jwt, std::nullopt);
    replace_locked<std::string>(config.refresh_token_mutex, config.refresh_token, std::nullopt);
    (void)remove_session_file_locked();
    return change;
}

// None means no access token is held, which vocabulary_endpoint reports as kNotSignedIn.
std::optional<Endpoint> transcribe_endpoint(AppConfig& config) {
    std::optional<std::string> jwt = current_user_jwt(config);
    if (!jwt) {
        return std::nullopt;
    }
    // Slashes are trimmed here, not when the configuration is built, so the status command still
    // shows the URL as configured.
    return Endpoint{without_trailing_slashes(config.supabase_url) + std::string(kTranscribeFunctionPath),
                    config.anon_key, std::move(*jwt)};
}

}  // namespace murmo
