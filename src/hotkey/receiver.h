#pragma once
// The hotkey receiver: acts on the keyboard hook's messages, one at a time,
// on a thread of its own. A chord press starts a recording, its release hands
// the recording to the "tail-stop" thread.

#include <chrono>

#include "win_hook/chord.h"

namespace murmo {

// How a chord press waits for the previous recording's tail to end.
inline constexpr int kTailWaitPolls = 160;
inline constexpr std::chrono::milliseconds kTailWaitInterval{5};

// Takes the messages of hook_channel() for the life of the process.
void hotkey_receiver_thread();

// Everything one message asks for.
void handle_hook_event(const HookEvent& event);

}  // namespace murmo
