#pragma once
// Every key event of the desktop, told in the layer's own few key names. The
// layer keeps the chord's Shift presses from the focused application itself.

#include <cstdint>

#include "base/result.h"

namespace murmo {

// The keys the layer tells apart; every other key is Other.
enum class DesktopKey : uint8_t {
    Other,
    LeftShift,
    RightShift,
    LeftControl,
    RightControl,
    LeftAlt,
    RightAlt,
    Escape,
};

struct DesktopKeyEvent {
    DesktopKey key = DesktopKey::Other;
    bool down = false;
    bool injected = false;  // simulated by Murmo itself
    bool system = false;    // typed while Alt is held (and no Ctrl)
    uint32_t time_ms = 0;   // the server's clock; differences wrap
};

using DesktopKeyHandler = void (*)(const DesktopKeyEvent& event);

// Runs on the calling thread for the life of the process, handing each key
// event to `on_key` as it happens. `on_installed` runs once the watch is in
// place. An error when it cannot be installed (no display, no XInput 2).
Result<void> watch_desktop_keys(void (*on_installed)(), DesktopKeyHandler on_key);

}  // namespace murmo
