#pragma once
// Renewing the session's access token with its refresh token.

namespace murmo {

// Runs on the caller's thread and waits. True when a new token pair is held
// and stored.
bool refresh_jwt();

}  // namespace murmo
