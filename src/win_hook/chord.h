#pragma once
// The chord recogniser: the Ctrl+Shift chord held to record, the quick double
// chord that switches hands-free on, and Escape. It sees every key event of
// the desktop and must never make one wait: it only reads and exchanges a few
// atomics and posts small messages.
//
// A held chord during which another key goes down was a keyboard shortcut
// (Ctrl+Shift+Left, Ctrl+Shift+T...), not a dictation. Murmo's own simulated
// keys (the paste's Ctrl+V, and its letting go of and pressing again the
// keys the user holds) never change anything here.

#include <atomic>
#include <cstdint>

namespace murmo {

// Virtual-key codes of the keys that matter here; the platform layer maps
// its own key symbols onto them.
inline constexpr uint32_t kVkShift = 0x10;
inline constexpr uint32_t kVkControl = 0x11;
inline constexpr uint32_t kVkMenu = 0x12;  // Alt
inline constexpr uint32_t kVkEscape = 0x1B;
inline constexpr uint32_t kVkLShift = 0xA0;
inline constexpr uint32_t kVkRShift = 0xA1;
inline constexpr uint32_t kVkLControl = 0xA2;
inline constexpr uint32_t kVkRControl = 0xA3;
inline constexpr uint32_t kVkLMenu = 0xA4;
inline constexpr uint32_t kVkRMenu = 0xA5;
inline constexpr uint32_t kVkOther = 0;  // any key that plays no part

// A chord released sooner than this after its press was a tap...
inline constexpr uint32_t kTapMaxMs = 350;
// ...and a chord pressed sooner than this after a tap's release is the
// second of a double tap.
inline constexpr uint32_t kDoubleTapMaxMs = 450;

// Shortcut: another key went down while the held chord was active; it is
// sent once per chord, between its Pressed and its Released.
enum class HookEventKind : uint8_t { Pressed, Released, HandsFree, Esc, Diag, Shortcut };

// The message from the hook to the hotkey receiver. `vk` and `down` only
// mean something for Diag.
struct HookEvent {
    HookEventKind kind = HookEventKind::Diag;
    bool down = false;
    uint32_t vk = 0;

    bool operator==(const HookEvent&) const = default;
};

struct KeyEvent {
    uint32_t vk = kVkOther;
    bool down = false;
    bool injected = false;  // simulated by Murmo itself: changes nothing here
    bool system = false;    // typed while Alt is held (and no Ctrl)
    uint32_t time_ms = 0;   // the server's clock; differences wrap
};

enum class HookDecision {
    PassOn,   // the applications get the key
    Swallow,  // nobody else sees it
    Return0,  // a repeated Shift outside a chord: neither swallowed nor passed on
};

// All false or 0 at start; written only by keyboard_hook_proc.
struct ChordState {
    std::atomic<bool> ctrl_down{false};
    std::atomic<bool> shift_down{false};
    std::atomic<bool> pressed{false};
    std::atomic<bool> handsfree{false};
    std::atomic<uint32_t> press_ms{0};
    std::atomic<uint32_t> tap_release_ms{0};  // 0: no recent tap
    std::atomic<bool> shortcut{false};        // the active chord is a shortcut
};

// Where the recogniser's messages go; it never waits.
using HookSink = void (*)(const HookEvent& event);

HookDecision keyboard_hook_proc(ChordState& state, const KeyEvent& key, HookSink send);

// Whether the chord ended now (and Released was sent).
bool release_chord(ChordState& state, uint32_t time_ms, HookSink send);

bool is_ctrl_key(uint32_t vk);
bool is_shift_key(uint32_t vk);
bool is_alt_key(uint32_t vk);

}  // namespace murmo
