#pragma once
// Simulated key presses, as the paste types Ctrl+V. Keys that a simulator
// still holds when it is let go of are released then. Errors carry the
// layer's own English texts.
//
// The keyboard hook must tell Murmo's own simulated keys from everything
// else the X server's test device sends (remote-desktop tools and test
// drivers type through it too, and theirs are real input): the simulator
// marks each key event before it sends it, and the hook takes the mark off
// when that event comes by.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmo {

// Key events sent but not yet seen by the hook, per key code and direction.
// Lock-free so that the hook's path never waits.
inline constexpr std::size_t kKeyCodeCount = 256;
inline std::array<std::array<std::atomic<uint32_t>, 2>, kKeyCodeCount> simulated_keys_in_flight{};

inline void mark_simulated_key(uint32_t keycode, bool down) {
    if (keycode < kKeyCodeCount) {
        simulated_keys_in_flight[keycode][down ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
    }
}

// True (and the mark taken off) when an event of the test device with this
// key code and direction is one that Murmo sent.
inline bool take_simulated_key(uint32_t keycode, bool down) {
    if (keycode >= kKeyCodeCount) {
        return false;
    }
    std::atomic<uint32_t>& pending = simulated_keys_in_flight[keycode][down ? 1 : 0];
    uint32_t seen = pending.load(std::memory_order_relaxed);
    while (seen > 0) {
        if (pending.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// ---- The simulator --------------------------------------------------------------

// The named keys a paste needs; each goes out as the left-hand key of its kind.
enum class NamedKey { Alt, Control };

std::string_view key_name(NamedKey key);

// The three kinds of failure; the detail follows in parentheses.
inline constexpr std::string_view kSimulateFailed = "simulating input failed";
inline constexpr std::string_view kInvalidInput = "you tried to simulate invalid input";
inline constexpr std::string_view kKeycodeMapping = "error when mapping keycode to keysym";

struct SimulatorConnection;

// One key sequence. Sequences take turns: a simulator waits until the one
// before it has been let go of. Every call has been carried out by the X
// server when it returns. Keys still held when the simulator is destroyed
// are released then, so a sequence that stops half-way never leaves a key
// down; keys of the user's that it let go of and the user still holds are
// pressed again after that.
class KeySimulator {
  public:
    KeySimulator();
    ~KeySimulator();
    KeySimulator(const KeySimulator&) = delete;
    KeySimulator& operator=(const KeySimulator&) = delete;

    Result<void> key_press(NamedKey key);
    Result<void> key_release(NamedKey key);
    // Press and release of the key that types `character` unshifted in the
    // current keyboard layout (its first level in the active group).
    Result<void> key_click_char(char32_t character);
    // Lets go of every modifier key (Shift, Control, Alt, Meta, Super, Hyper,
    // AltGr) that is down right now, whoever pressed it, except the keys
    // this simulator holds itself: a Shift still held after the chord would
    // turn Ctrl+V into Ctrl+Shift+V. When the simulator is let go of, the
    // keys let go of here that the user still holds are pressed again, so
    // that the desktop's state matches the user's hands (the next
    // dictation's chord, say).
    Result<void> release_held_modifiers();

    const std::vector<NamedKey>& held_keys() const { return held_; }

  private:
    std::unique_ptr<SimulatorConnection> connection_;
    std::vector<NamedKey> held_;
};

}  // namespace murmo
