#pragma once
// The global keyboard hook: the chord recogniser fed with every key event of
// the desktop, and the threads around it.

#include "win_hook/chord.h"

namespace murmo {

// The recogniser's state for the whole process.
ChordState& chord_state();

// Starts, in this order, the foreground tracker, the hotkey receiver (its
// body `receiver`, which takes the messages of hook_channel()) and the hook
// thread; they run for the life of the process. Called once by the set-up
// step.
void start_keyboard_hook(void (*receiver)());

void keyboard_hook_thread();

}  // namespace murmo
