#pragma once
// Per-user protection of small secrets at rest: what is sealed here can only
// be opened by the same user on the same machine, through a key that the
// desktop's password store keeps.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo {

// Every sealed text starts with this line; anything else is not ours to open.
inline constexpr std::string_view kSealedPrefix = "MURMO-SEALED-1\n";

inline bool is_sealed_form(std::string_view stored) {
    return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix;
}

// Seals `plain` for the current user, creating the user's key on first use.
// Fails (with the reason) when the password store does not answer, has no
// default collection, or would have to ask the user to unlock it. Never waits
// for a prompt; every call to the store is bounded in time, and after a
// failure the store is left alone for a minute (the same failure is given
// at once).
Result<std::string> protect_for_user(std::string_view plain);

// Opens a sealed text; none when it is not in the sealed form, the key is not
// available or the text was altered.
std::optional<std::string> unprotect_for_user(std::string_view stored);

}  // namespace murmo
