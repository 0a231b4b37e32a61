#pragma once
// Every key event of the desktop, as the chord recogniser wants it. The
// layer keeps the chord's Shift presses from the focused application itself.

#include "base/result.h"
#include "win_hook/chord.h"

namespace murmo {

using KeyHandler = void (*)(const KeyEvent& key);

// Runs on the calling thread for the life of the process, handing each key
// event to `on_key` as it happens. `on_installed` runs once the watch is in
// place. An error when it cannot be installed (no display, no XInput 2).
Result<void> watch_desktop_keys(void (*on_installed)(), KeyHandler on_key);

}  // namespace murmo
