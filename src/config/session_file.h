#pragma once
// "session.json": the user's two session tokens across restarts, sealed for
// the current user where the desktop's password store answers, plain JSON in
// a private file where it does not.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo {

struct StoredSession {
    std::string user_jwt;
    std::string refresh_token;
};

// Strict reading of the unsealed text: one JSON object with the string
// members `user_jwt` and `refresh_token` (others skipped, none repeated), or
// an array of exactly two strings, access token first; JSON white space only
// around it. None for anything else.
std::optional<StoredSession> parse_session_text(std::string_view text);

// The compact form written to disk: {"user_jwt":"…","refresh_token":"…"}.
std::string session_json_text(const StoredSession& session);

// Reads session_json_path(), sealed or plain. Logs only a restored session.
std::optional<StoredSession> load_session();

// Every change of the session file happens under this one lock, so that
// writers from different threads never interleave. AppConfig holds it across
// a token update and its file write, keeping memory and file in step.
std::mutex& session_write_lock();

// Writes the session file whole (temporary file, then rename; folder 0700,
// file 0600). Takes session_write_lock() itself. Failures are logged only.
void persist_session(const StoredSession& session);

// The same, for a caller that already holds session_write_lock().
void persist_session_locked(const StoredSession& session);

// Deletes the session file; a missing file is not an error. The caller holds
// session_write_lock().
Result<void> remove_session_file_locked();

}  // namespace murmo
