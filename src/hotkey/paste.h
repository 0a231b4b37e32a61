#pragma once
// Typing a text into whatever has the keyboard focus, by way of the
// clipboard and a simulated Ctrl+V, then putting back what the clipboard
// held before (its plain text, else its picture).

#include <mutex>
#include <string_view>

#include "base/result.h"

namespace murmo {

// Taken from the focus give-back to the end of a paste, so two pastes (two
// dictations, or a dictation and the tray) never interleave their save and
// restore of the clipboard.
std::mutex& paste_mutex();

// Blocks for at least 200 ms once the text is on the clipboard. An empty
// text succeeds at once without touching anything.
Result<void> paste_via_clipboard(std::string_view text);

}  // namespace murmo
