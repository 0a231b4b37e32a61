#pragma once
// Typing a text into whatever has the keyboard focus, by way of the
// clipboard and a simulated Ctrl+V, then putting back what the clipboard
// held before (its plain text, else its picture).

#include <functional>
#include <mutex>
#include <string_view>

#include "base/result.h"

namespace murmo {

// One paste at a time: two pastes (two dictations, or a dictation and the
// tray) must never interleave their save and restore of the clipboard. A
// dictation holds its turn from the focus give-back to the end of its paste.
using PasteTurn = std::unique_lock<std::mutex>;

// Waits until no other paste holds a turn.
PasteTurn take_paste_turn();

// Starts reading what the clipboard holds, on a thread of its own; the paste
// of this same turn puts that back instead of reading it then. A dictation
// starts it as soon as it holds its turn, so that the read runs while the
// focus it gave back settles.
void save_clipboard_ahead(const PasteTurn& turn);

// A dictation's text-field test, run in the pause before the keys. False
// when what has the focus takes no typed text: the keys go out all the same,
// but nothing will fetch the clipboard with them, so the clipboard is put
// back without waiting for a fetch.
using BeforeKeys = std::function<bool()>;

// Pastes within a turn the caller holds. Blocks for at least 200 ms once the
// text is on the clipboard. An empty text succeeds at once without touching
// anything. `before_keys` runs once in any case: with the text on the
// clipboard, during the pause before the keys, which wait for it; or, when
// the paste ends before that, before it returns. Without one, the keys are
// taken to reach a text field.
Result<void> paste_in_turn(const PasteTurn& turn, std::string_view text, const BeforeKeys& before_keys = {});

// Takes a turn and pastes.
Result<void> paste_via_clipboard(std::string_view text);

}  // namespace murmo
