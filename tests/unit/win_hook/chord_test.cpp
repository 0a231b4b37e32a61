// The chord recogniser as a pure function of timed key events: the messages
// it sends, in order, and what it decides for each key.
#include "win_hook/chord.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win_hook/hook_channel.h"

namespace murmo {
namespace {

// The sender handed to keyboard_hook_proc is a plain function with no context of its own, so the
// messages gather in a global. It must be cleared before each case, or one case's messages would
// count against the next.
std::vector<HookEvent> g_sent;
void collect(const HookEvent& event) {
    g_sent.push_back(event);
}

using D = HookDecision;
constexpr bool kDown = true;
constexpr bool kUp = false;

// A key event and the decision expected for it. The two flags come last because few steps need
// them: a single trailing true means injected, while false, true means system.
struct Step {
    uint32_t vk;
    bool down;
    // Times are differences on an unsigned 32-bit clock, so a wrap does no harm. In the wrap case
    // the release at 0xFFFFFFF0 and the press at 0x00000100 are 0x110 apart, 272 ms, which is
    // still a double tap.
    uint32_t time_ms;
    // Ctrl and Escape pass on in every case. A Shift key-down that completes a chord is swallowed,
    // and so is a Shift key-up while pressed is still set, even in hands-free with Ctrl long
    // released. Once Ctrl has ended the chord, the Shift key-up passes on.
    D decision;
    // Injected events must leave the state alone: a paste sends key-ups for Ctrl and Shift while
    // the user still holds them, and counting those would end the dictation.
    bool injected = false;
    // Set on events that arrive with Alt held. Key-downs are then ignored, but key-ups still
    // count: if a Ctrl key-up were missed, Ctrl would seem held and the next Shift alone would
    // start a chord.
    bool system = false;
};

// The message expected for a Ctrl or Shift event. It comes before any Pressed or Released that the
// same event causes, so a chord's last key gives diag, then kPressed. Escape and other keys give
// none.
HookEvent diag(uint32_t vk, bool down) {
    return {HookEventKind::Diag, down, vk};
}
const HookEvent kPressed{HookEventKind::Pressed};
const HookEvent kReleased{HookEventKind::Released};
// Follows the second kPressed of a double tap and does not replace it: a receiver first sees an
// ordinary chord start and then learns that it is hands-free.
const HookEvent kHandsFree{HookEventKind::HandsFree};
// Sent for each Escape key-down, repeats included, but not for the key-up, nor when the key is
// injected or Alt is held. Escape does not turn a held chord into a shortcut.
const HookEvent kEsc{HookEventKind::Esc};
// Sent once per chord, at the first other key pressed while it is held; the later release still
// sends kReleased. It also stops the chord from counting as a tap: held from 1010 to 1100, only 90
// ms, it leaves no tap time behind. In hands-free it is not sent.
const HookEvent kShortcut{HookEventKind::Shortcut};

// One sequence run from a fresh ChordState, with all its messages in order and the state it must
// leave. The defaults describe rest: no chord, no hands-free, no tap waiting for a second one.
struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<HookEvent> messages;
    // True when the case ends with the chord held or in hands-free, where pressed stays set.
    bool pressed_after = false;
    bool handsfree_after = false;
    // The time of the last tap's release, not a duration; 0 means no tap is waiting. A double tap
    // sets it back to 0, whereas a second chord that comes too late leaves the old time in place.
    uint32_t tap_release_after = 0;
};

// Not 0, so that a recorded release time such as 1349 cannot be confused with the 0 that stands
// for no tap.
constexpr uint32_t kT0 = 1000;
// Left and right keys work together: left Ctrl with right Shift makes a chord, and releasing
// either Ctrl ends one even if the other is still down.
constexpr uint32_t kLC = kVkLControl;
constexpr uint32_t kRC = kVkRControl;
constexpr uint32_t kLS = kVkLShift;
constexpr uint32_t kRS = kVkRShift;

// The limits are tested on both sides. A hold of 349 ms, from 1000 to 1349, is a tap and leaves
// 1349; 350 ms is none and leaves 0. After a tap released at 1100, a chord at 1549 comes 449 ms
// later and starts hands-free, while one at 1550 comes 450 ms later and is ordinary. A chord
// starts only on a Shift key-down with Ctrl already held. In hands-free the next full chord sends
// kReleased and no kPressed, and its Shift key-up then passes on because pressed is already clear.
std::vector<Case> cases() {
    return {
        {"chord held and released by Shift",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kLS, kUp, kT0 + 2000, D::Swallow},
          {kLC, kUp, kT0 + 2010, D::PassOn}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased, diag(kLC, kUp)}},
        {"chord released by Ctrl first",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kLC, kUp, kT0 + 2000, D::PassOn},
          {kLS, kUp, kT0 + 2010, D::PassOn}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLC, kUp), kReleased, diag(kLS, kUp)}},
        {"Shift before Ctrl starts nothing until Shift goes down again",
         {{kLS, kDown, kT0, D::PassOn},
          {kLC, kDown, kT0 + 10, D::PassOn},
          {kRS, kDown, kT0 + 20, D::Swallow}},
         {diag(kLS, kDown), diag(kLC, kDown), diag(kRS, kDown), kPressed},
         true},
        {"349 ms is a tap",
         {{kLC, kDown, kT0, D::PassOn}, {kLS, kDown, kT0, D::Swallow}, {kLS, kUp, kT0 + 349, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased},
         false,
         false,
         kT0 + 349},
        {"350 ms is no tap",
         {{kLC, kDown, kT0, D::PassOn}, {kLS, kDown, kT0, D::Swallow}, {kLS, kUp, kT0 + 350, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased}},
        {"second chord 449 ms after a tap is hands-free",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0, D::Swallow},
          {kLS, kUp, kT0 + 100, D::Swallow},
          {kLS, kDown, kT0 + 549, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased, diag(kLS, kDown), kPressed,
          kHandsFree},
         true,
         true,
         0},
        {"second chord 450 ms after a tap is an ordinary chord",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0, D::Swallow},
          {kLS, kUp, kT0 + 100, D::Swallow},
          {kLS, kDown, kT0 + 550, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased, diag(kLS, kDown),
          kPressed},
         true,
         false,
         kT0 + 100},
        {"double tap across the wrap of the 32-bit clock",
         {{kLC, kDown, 0xFFFFFF00U, D::PassOn},
          {kLS, kDown, 0xFFFFFF00U, D::Swallow},
          {kLS, kUp, 0xFFFFFFF0U, D::Swallow},
          {kLS, kDown, 0x00000100U, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased, diag(kLS, kDown), kPressed,
          kHandsFree},
         true,
         true,
         0},
        {"hands-free: releases send nothing, the next chord ends it",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0, D::Swallow},
          {kLS, kUp, kT0 + 100, D::Swallow},
          {kLS, kDown, kT0 + 200, D::Swallow},
          {kLS, kUp, kT0 + 300, D::Swallow},
          {kLC, kUp, kT0 + 310, D::PassOn},
          {kLS, kDown, kT0 + 5000, D::PassOn},
          {kLS, kUp, kT0 + 5100, D::Swallow},
          {kLC, kDown, kT0 + 9000, D::PassOn},
          {kLS, kDown, kT0 + 9010, D::Swallow},
          {kLS, kUp, kT0 + 9100, D::PassOn}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased, diag(kLS, kDown), kPressed,
          kHandsFree, diag(kLS, kUp), diag(kLC, kUp), diag(kLS, kDown), diag(kLS, kUp), diag(kLC, kDown),
          diag(kLS, kDown), kReleased, diag(kLS, kUp)}},
        {"one Ctrl released while the other is held ends the chord",
         {{kLC, kDown, kT0, D::PassOn},
          {kRC, kDown, kT0 + 5, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kRC, kUp, kT0 + 1000, D::PassOn}},
         {diag(kLC, kDown), diag(kRC, kDown), diag(kLS, kDown), kPressed, diag(kRC, kUp), kReleased}},
        {"repeated Shift: swallowed in a chord, returned with 0 outside",
         {{kLS, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 500, D::Return0},
          {kLC, kDown, kT0 + 600, D::PassOn},
          {kRS, kDown, kT0 + 700, D::Swallow},
          {kRS, kDown, kT0 + 1200, D::Swallow}},
         {diag(kLS, kDown), diag(kLS, kDown), diag(kLC, kDown), diag(kRS, kDown), kPressed, diag(kRS, kDown)},
         true},
        {"injected keys change nothing and send nothing, outside a chord",
         {{kLC, kDown, kT0, D::PassOn, true},
          {kLS, kDown, kT0 + 10, D::PassOn, true},
          {kVkOther, kDown, kT0 + 20, D::PassOn, true},
          {kLS, kUp, kT0 + 30, D::PassOn, true},
          {kLC, kUp, kT0 + 40, D::PassOn, true},
          {kVkEscape, kDown, kT0 + 50, D::PassOn, true}},
         {}},
        // The paste lets go of the user's keys, types Ctrl+V and presses the
        // keys again, while the next dictation's chord is held.
        {"a paste during a held chord leaves the chord held",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kLS, kUp, kT0 + 1000, D::PassOn, true},
          {kLC, kUp, kT0 + 1001, D::PassOn, true},
          {kLC, kDown, kT0 + 1002, D::PassOn, true},
          {kVkOther, kDown, kT0 + 1003, D::PassOn, true},
          {kVkOther, kUp, kT0 + 1004, D::PassOn, true},
          {kLC, kUp, kT0 + 1005, D::PassOn, true},
          {kLC, kDown, kT0 + 1006, D::PassOn, true},
          {kLS, kDown, kT0 + 1007, D::PassOn, true},
          {kLS, kUp, kT0 + 3000, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased}},
        {"another key during a held chord makes it a shortcut, once",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kVkOther, kDown, kT0 + 500, D::PassOn},
          {kVkOther, kUp, kT0 + 520, D::PassOn},
          {kVkOther, kDown, kT0 + 600, D::PassOn},
          {kVkOther, kUp, kT0 + 620, D::PassOn},
          {kLS, kUp, kT0 + 1000, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, kShortcut, diag(kLS, kUp), kReleased}},
        {"Alt during a held chord makes it a shortcut; Escape does not",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kVkEscape, kDown, kT0 + 100, D::PassOn},
          {kVkEscape, kUp, kT0 + 110, D::PassOn},
          {kVkLMenu, kDown, kT0 + 200, D::PassOn}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, kEsc, kShortcut},
         true},
        {"keys outside a held chord or in hands-free make no shortcut",
         {{kLC, kDown, kT0, D::PassOn},
          {kVkOther, kDown, kT0 + 10, D::PassOn},
          {kLS, kDown, kT0 + 20, D::Swallow},
          {kLS, kUp, kT0 + 100, D::Swallow},
          {kLS, kDown, kT0 + 200, D::Swallow},
          {kVkOther, kDown, kT0 + 300, D::PassOn}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased, diag(kLS, kDown), kPressed,
          kHandsFree},
         true,
         true,
         0},
        {"a quick shortcut is no tap: two in a row start no hands-free",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kVkOther, kDown, kT0 + 50, D::PassOn},
          {kLS, kUp, kT0 + 100, D::Swallow},
          {kLS, kDown, kT0 + 200, D::Swallow},
          {kVkOther, kDown, kT0 + 250, D::PassOn},
          {kLS, kUp, kT0 + 300, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, kShortcut, diag(kLS, kUp), kReleased,
          diag(kLS, kDown), kPressed, kShortcut, diag(kLS, kUp), kReleased}},
        {"the next chord is a dictation again",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kVkOther, kDown, kT0 + 500, D::PassOn},
          {kLS, kUp, kT0 + 1000, D::Swallow},
          {kLS, kDown, kT0 + 2000, D::Swallow},
          {kLS, kUp, kT0 + 2100, D::Swallow}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, kShortcut, diag(kLS, kUp), kReleased,
          diag(kLS, kDown), kPressed, diag(kLS, kUp), kReleased},
         false,
         false,
         kT0 + 2100},
        {"Alt held: key-downs pass untouched",
         {{kLC, kDown, kT0, D::PassOn, false, true},
          {kLS, kDown, kT0 + 10, D::PassOn, false, true},
          {kVkEscape, kDown, kT0 + 20, D::PassOn, false, true}},
         {}},
        {"Alt held: a Ctrl key-up still ends the chord and clears Ctrl",
         {{kLC, kDown, kT0, D::PassOn},
          {kLS, kDown, kT0 + 10, D::Swallow},
          {kLC, kUp, kT0 + 1000, D::PassOn, false, true},
          {kLS, kUp, kT0 + 1010, D::PassOn, false, true},
          {kLS, kDown, kT0 + 2000, D::PassOn}},
         {diag(kLC, kDown), diag(kLS, kDown), kPressed, diag(kLC, kUp), kReleased, diag(kLS, kUp),
          diag(kLS, kDown)}},
        {"Escape always passes on and every key-down sends Esc",
         {{kVkEscape, kDown, kT0, D::PassOn},
          {kVkEscape, kDown, kT0 + 500, D::PassOn},
          {kVkEscape, kUp, kT0 + 600, D::PassOn}},
         {kEsc, kEsc}},
        {"other keys pass and send nothing",
         {{kLC, kDown, kT0, D::PassOn},
          {kVkOther, kDown, kT0 + 10, D::PassOn},
          {kVkOther, kUp, kT0 + 20, D::PassOn}},
         {diag(kLC, kDown)}},
    };
}

TEST(ChordRecogniser, TimedKeySequences) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ChordState state;
        g_sent.clear();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // KeyEvent has the time last, after both flags, while Step has it before the decision;
            // the fields are set by position, so the order here matters.
            const KeyEvent key{step.vk, step.down, step.injected, step.system, step.time_ms};
            EXPECT_EQ(keyboard_hook_proc(state, key, collect), step.decision) << "step " << i;
        }
        // Comparing the whole list catches missing, surplus and misplaced messages alike.
        EXPECT_EQ(g_sent, c.messages);
        EXPECT_EQ(state.pressed.load(), c.pressed_after);
        EXPECT_EQ(state.handsfree.load(), c.handsfree_after);
        EXPECT_EQ(state.tap_release_ms.load(), c.tap_release_after);
    }
}

// A sender that loses everything. It returns nothing, so the recogniser cannot learn whether a
// message arrived.
void drop(const HookEvent& /*event*/) {}

TEST(ChordRecogniser, DecidesTheSameWithoutASender) {
    ChordState state;
    EXPECT_EQ(keyboard_hook_proc(state, {kLC, kDown, false, false, kT0}, drop), D::PassOn);
    EXPECT_EQ(keyboard_hook_proc(state, {kLS, kDown, false, false, kT0}, drop), D::Swallow);
    EXPECT_TRUE(state.pressed.load());
    // press_ms takes the time carried by the event, here 1000, and not a reading of the clock;
    // that is what lets these tests run without waiting.
    EXPECT_EQ(state.press_ms.load(), kT0);
}

// The first half runs one sender against one receiver at the same time; the second fills the
// channel from a single thread, where any send that waited for room would hang the test.
TEST(HookChannel, KeepsOrderAcrossThreadsAndDropsWhenFull) {
    auto channel = std::make_unique<HookChannel>();
    constexpr uint32_t kMessages = 100000;
    std::thread sender([&] {
        for (uint32_t i = 0; i < kMessages; ++i) {
            // A full channel refuses the message. Retrying the same i is what keeps the sequence
            // complete; moving on would leave a gap that the receiver reports as a wrong vk.
            while (!hook_channel_send(*channel, {HookEventKind::Diag, true, i})) {
                std::this_thread::yield();
            }
        }
    });
    for (uint32_t i = 0; i < kMessages; ++i) {
        // Receiving has to wait while the channel is empty, since this loop may run ahead of the
        // sender. Each vk must equal its position, from 0 to 99999.
        ASSERT_EQ(hook_channel_receive(*channel).vk, i);
    }
    // After the join the channel is empty and has no other user, so exactly kHookChannelCapacity
    // messages must fit below.
    sender.join();

    for (uint32_t i = 0; i < kHookChannelCapacity; ++i) {
        ASSERT_TRUE(hook_channel_send(*channel, {HookEventKind::Esc}));
    }
    EXPECT_FALSE(hook_channel_send(*channel, {HookEventKind::Esc}));
    // The refused send has not disturbed what was already queued.
    EXPECT_EQ(hook_channel_receive(*channel).kind, HookEventKind::Esc);
}

}  // namespace
}  // namespace murmo
