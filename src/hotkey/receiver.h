#pragma once
// The hotkey receiver: acts on the keyboard hook's messages, one at a time,
// on a thread of its own. A chord press starts a recording, its release hands
// the recording to the "tail-stop" thread; the release of a chord that was a
// keyboard shortcut drops it.
//
// The receiver never waits for the main thread: the tray and the overlay
// changes it asks for are queued there in order, so that a recording starts
// within milliseconds of the key whatever the main thread is doing.

#include <chrono>

#include "win_hook/chord.h"
#include "win_hook/hook_channel.h"

namespace murmo {

// How a chord press waits for the previous recording's tail to end.
inline constexpr int kTailWaitPolls = 160;
inline constexpr std::chrono::milliseconds kTailWaitInterval{5};

// What the receiver may change beyond the dictation, handed over by the
// set-up step before the receiver starts: the tray's look and the overlay's
// toy mode. Neither may wait for the main thread. A callback left empty does
// nothing.
struct ReceiverCallbacks {
    void (*set_tray_recording)(bool recording) = nullptr;
    void (*clear_toy_mode)() = nullptr;
};

// Before the receiver starts (tests: before they hand it messages).
void set_receiver_callbacks(ReceiverCallbacks callbacks);

// Takes the messages of hook_channel() for the life of the process.
void hotkey_receiver_thread();

// Everything one message asks for.
void handle_hook_event(const HookEvent& event);

// Waits for the next message of `channel` and hands it to `handle`. An
// exception is logged and the tray and the orb go back to idle; the next
// message is handled as usual.
using HookEventHandler = void (*)(const HookEvent& event);
void handle_next_hook_event(HookChannel& channel, HookEventHandler handle);

}  // namespace murmo
