/*
 * Passes events between two threads through a fixed ring indexed by two free-running counters.
 */
#include "win_hook/hook_channel.h"

namespace murmo {

bool hook_channel_send(HookChannel& channel, const HookEvent& event) {
    const uint32_t tail = channel.tail.load(std::memory_order_relaxed);
    // Unsigned subtraction counts the queued events even after tail wraps: tail 2 and head
    // 4294967295 give 3.
    if (tail - channel.head.load(std::memory_order_acquire) >= kHookChannelCapacity) {
        return false;
    }
    channel.ring[tail % kHookChannelCapacity] = event;
    // Stored after the slot is filled, so a receiver seeing the new tail also sees the event.
    channel.tail.store(tail + 1, std::memory_order_release);
    channel.tail.notify_one();
    return true;
}

HookEvent hook_channel_receive(HookChannel& channel) {
    const uint32_t head = channel.head.load(std::memory_order_relaxed);
    uint32_t tail = channel.tail.load(std::memory_order_acquire);
    while (tail == head) {
        channel.tail.wait(tail, std::memory_order_acquire);
        tail = channel.tail.load(std::memory_order_acquire);
    }
    // Copied before head advances, since the sender may then reuse the slot.
    const HookEvent event = channel.ring[head % kHookChannelCapacity];
    channel.head.store(head + 1, std::memory_order_release);
    return event;
}

HookChannel& hook_channel() {
    static HookChannel channel;
    return channel;
}

void hook_send(const HookEvent& event) {
    if (hook_sender_set.load(std::memory_order_acquire)) {
        (void)hook_channel_send(hook_channel(), event);
    }
}

}  // namespace murmo
