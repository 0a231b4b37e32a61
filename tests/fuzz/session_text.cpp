// Any bytes given to the session reader give a session or none, never a crash
// or an exception; what it accepts survives being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/session_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<murmo::StoredSession> session = murmo::parse_session_text(text);
    if (!session) {
        return 0;
    }
    std::optional<murmo::StoredSession> again = murmo::parse_session_text(murmo::session_json_text(*session));
    if (!again || again->user_jwt != session->user_jwt || again->refresh_token != session->refresh_token) {
        std::abort();
    }
    return 0;
}
