#pragma once
// When the session's access token runs out, as far as the token itself says:
// only its "exp" claim is read; its signature is the backend's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmo {

// A token this close to its expiry (or past it) is renewed.
inline constexpr int64_t kRefreshThresholdSeconds = 600;

// The "exp" claim of `jwt`: the payload (second "."-separated segment),
// base64url-decoded leniently (the first "=" ends it, left-over bits are
// dropped, any byte outside the URL-safe alphabet refuses it), must be a JSON
// object whose "exp" is an integer within the signed 64-bit range. None for
// anything else.
std::optional<int64_t> jwt_expiry(std::string_view jwt);

// Whether a check at `now` (seconds since 1970-01-01 UTC) renews the session
// holding `jwt`: when none is held, when it cannot be read, or when it
// expires within kRefreshThresholdSeconds.
bool refresh_is_due(const std::optional<std::string>& jwt, int64_t now);

// The wall clock in whole seconds since 1970-01-01 UTC; 0 before it.
int64_t unix_now_seconds();

}  // namespace murmo
