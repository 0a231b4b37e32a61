#pragma once
// The hook's messages to the hotkey receiver: first in, first out, one
// sender (the hook thread) and one receiver. Sending never waits, takes no
// lock and allocates nothing: the ring is fixed, and a message that finds it
// full (the receiver stuck for thousands of key events) is dropped, like a
// send to a receiver that is gone.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "win_hook/chord.h"

namespace murmo {

inline constexpr std::size_t kHookChannelCapacity = 4096;  // a power of two

struct HookChannel {
    std::array<HookEvent, kHookChannelCapacity> ring{};
    std::atomic<uint32_t> head{0};  // next to read; written by the receiver
    std::atomic<uint32_t> tail{0};  // next to write; written by the sender
};

// False when the message was dropped.
bool hook_channel_send(HookChannel& channel, const HookEvent& event);
// Waits for the next message.
HookEvent hook_channel_receive(HookChannel& channel);

// The process's one channel, and whether its sending end is in place. While
// it is not, the hook keeps its state and decisions but sends nothing.
HookChannel& hook_channel();
inline std::atomic<bool> hook_sender_set{false};
// The hook's sink: sends on hook_channel() once hook_sender_set.
void hook_send(const HookEvent& event);

}  // namespace murmo
