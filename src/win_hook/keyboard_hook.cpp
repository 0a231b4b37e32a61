/*
 * Connects the platform's desktop key events to the chord recogniser and starts the threads
 * involved. Each event is translated to the recogniser's own form and judged against one
 * process-wide state, and resulting messages leave through hook_send for the receiver thread. The
 * sending end is opened first and the hook thread started last.
 */
#include "win_hook/keyboard_hook.h"

#include "base/threads.h"
#include "logging/logging.h"
#include "platform/keyboard_hook.h"
#include "win_hook/focus.h"
#include "win_hook/hook_channel.h"

namespace murmo {

ChordState& chord_state() {
    static ChordState state;
    return state;
}

namespace {

uint32_t vk_of_desktop_key(DesktopKey key) {
    switch (key) {
        case DesktopKey::LeftShift:
            return kVkLShift;
        case DesktopKey::RightShift:
            return kVkRShift;
        case DesktopKey::LeftControl:
            return kVkLControl;
        case DesktopKey::RightControl:
            return kVkRControl;
        case DesktopKey::LeftAlt:
            return kVkLMenu;
        case DesktopKey::RightAlt:
            return kVkRMenu;
        case DesktopKey::Escape:
            return kVkEscape;
        case DesktopKey::Other:
            break;
    }
    // An unlisted key is still reported as kVkOther rather than dropped: its key-down during a
    // held chord is what marks that chord as a shortcut.
    return kVkOther;
}

KeyEvent key_event_of(const DesktopKeyEvent& event) {
    KeyEvent key;
    key.vk = vk_of_desktop_key(event.key);
    key.down = event.down;
    key.injected = event.injected;
    key.system = event.system;
    key.time_ms = event.time_ms;
    return key;
}

void on_desktop_key(const DesktopKeyEvent& event) {
    // The decision matters only where a platform can hold a key back; here
    // the grab of the chord's Shift already did.
    (void)keyboard_hook_proc(chord_state(), key_event_of(event), hook_send);
}

void on_hook_installed() {
    LOG_INFO(logging::kWinHook, "Hook de teclado Ctrl+Shift instalado ✓");
}

}  // namespace

void keyboard_hook_thread() {
    if (Result<void> watched = watch_desktop_keys(on_hook_installed, on_desktop_key); !watched) {
        LOG_ERROR(logging::kWinHook, "Falha ao instalar o hook de teclado Ctrl+Shift");
        LOG_DEBUG(logging::kWinHook, "{}", watched.error());
    }
}

void start_keyboard_hook(void (*receiver)()) {
    (void)hook_channel();
    // Set before the hook thread exists, because hook_send discards events while this is false;
    // events sent before the receiver reads wait in the ring.
    hook_sender_set.store(true, std::memory_order_release);
    spawn_thread("", [] { foreground_tracker_thread(); });
    spawn_thread("", receiver);
    spawn_thread("", [] { keyboard_hook_thread(); });
}

}  // namespace murmo
