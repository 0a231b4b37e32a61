#include "win_hook/chord.h"

namespace murmo {

bool is_ctrl_key(uint32_t vk) {
    return vk == kVkControl || vk == kVkLControl || vk == kVkRControl;
}

bool is_shift_key(uint32_t vk) {
    return vk == kVkShift || vk == kVkLShift || vk == kVkRShift;
}

bool is_alt_key(uint32_t vk) {
    return vk == kVkMenu || vk == kVkLMenu || vk == kVkRMenu;
}

bool release_chord(ChordState& state, uint32_t time_ms, HookSink send) {
    if (state.handsfree.load()) {
        return false;
    }
    if (!state.pressed.exchange(false)) {
        return false;
    }
    // A quick shortcut is no tap: two of them in a row must not switch
    // hands-free on.
    const uint32_t held_ms = time_ms - state.press_ms.load();
    const bool tap = held_ms < kTapMaxMs && !state.shortcut.load();
    state.tap_release_ms.exchange(tap ? time_ms : 0);
    send(HookEvent{HookEventKind::Released});
    return true;
}

namespace {

HookDecision shift_down(ChordState& state, const KeyEvent& key, HookSink send) {
    const bool ctrl = state.ctrl_down.load();
    if (state.shift_down.exchange(true)) {
        // A held Shift repeating.
        return state.pressed.load() ? HookDecision::Swallow : HookDecision::Return0;
    }
    if (!ctrl) {
        return HookDecision::PassOn;
    }
    if (state.handsfree.exchange(false)) {
        // The chord that ends hands-free starts nothing new.
        release_chord(state, key.time_ms, send);
        state.tap_release_ms.exchange(0);
        return HookDecision::Swallow;
    }
    const uint32_t tap_release = state.tap_release_ms.load();
    const bool second_of_double = tap_release != 0 && key.time_ms - tap_release < kDoubleTapMaxMs;
    if (!state.pressed.exchange(true)) {
        state.press_ms.exchange(key.time_ms);
        state.shortcut.exchange(false);
        send(HookEvent{HookEventKind::Pressed});
    }
    if (second_of_double) {
        state.tap_release_ms.exchange(0);
        state.handsfree.exchange(true);
        send(HookEvent{HookEventKind::HandsFree});
    }
    return HookDecision::Swallow;
}

HookDecision shift_up(ChordState& state, const KeyEvent& key, HookSink send) {
    state.shift_down.exchange(false);
    if (state.handsfree.load()) {
        return HookDecision::Swallow;
    }
    return release_chord(state, key.time_ms, send) ? HookDecision::Swallow : HookDecision::PassOn;
}

// Any key but the chord's own and Escape, going down while a held chord is
// active, makes the chord a shortcut. The key itself goes on to the
// application.
void note_shortcut_key(ChordState& state, HookSink send) {
    if (state.pressed.load() && !state.handsfree.load() && !state.shortcut.exchange(true)) {
        send(HookEvent{HookEventKind::Shortcut});
    }
}

}  // namespace

HookDecision keyboard_hook_proc(ChordState& state, const KeyEvent& key, HookSink send) {
    // Key-downs typed with Alt held belong to a system-key sequence and are
    // left alone. Their key-ups are not: a Ctrl or Shift release missed here
    // would leave the key "down" for good, and every lone Shift would then
    // start a recording and be swallowed.
    if (key.system && key.down) {
        return HookDecision::PassOn;
    }
    // Murmo's own keys: the paste lets go of the user's Ctrl and Shift for
    // its Ctrl+V and presses them again afterwards, all while the user may
    // be holding the next dictation's chord.
    if (key.injected) {
        return HookDecision::PassOn;
    }
    const bool ctrl = is_ctrl_key(key.vk);
    const bool shift = is_shift_key(key.vk);
    if (ctrl || shift) {
        send(HookEvent{HookEventKind::Diag, key.down, key.vk});
    } else if (key.vk == kVkEscape) {
        if (key.down) {
            send(HookEvent{HookEventKind::Esc});
        }
    } else if (key.down) {
        note_shortcut_key(state, send);
    }
    if (ctrl) {
        if (key.down) {
            if (!state.ctrl_down.exchange(true)) {
                state.shift_down.exchange(false);
            }
        } else {
            state.ctrl_down.exchange(false);
            state.shift_down.exchange(false);
            release_chord(state, key.time_ms, send);
        }
    }
    if (!shift) {
        return HookDecision::PassOn;
    }
    return key.down ? shift_down(state, key, send) : shift_up(state, key, send);
}

}  // namespace murmo
