// The watchdog's stall rule, pass by pass.
#include "audio/watchdog.h"

#include <gtest/gtest.h>

namespace murmo {
namespace {

// The inputs read: now, last callback, last signal, whether a recording runs, reopen attempts so
// far. The attempts expected afterwards are what the rule hands back, not a count raised by the
// stall itself.
TEST(StallRule, Table) {
    struct Case {
        const char* what;
        StallInputs in;
        bool stalled;
        uint32_t attempts_after;
    };
    // Large enough that the longest age in the table, 300001 ms, can be subtracted without the
    // unsigned value wrapping.
    constexpr uint64_t kNow = 1'000'000;
    // Limits are passed only by a strictly greater age. In the last row both ages are 16000 ms:
    // under the 20 s limit for quiet, but past the 15 s limit for callbacks, so the callbacks
    // alone make it a stall.
    const Case cases[] = {
        {"healthy", {kNow, kNow - 10, kNow - 10, false, 0}, false, 0},
        {"quiet 20 s is the idle limit, not past it", {kNow, kNow, kNow - 20000, false, 0}, false, 0},
        {"quiet past 20 s, idle", {kNow, kNow, kNow - 20001, false, 0}, true, 0},
        {"quiet past 20 s, recording", {kNow, kNow, kNow - 20001, true, 0}, false, 0},
        {"quiet past 30 s, recording", {kNow, kNow, kNow - 30001, true, 0}, true, 0},
        {"second attempt still at the short limit", {kNow, kNow, kNow - 20001, false, 1}, true, 1},
        {"after two attempts: 5 minutes", {kNow, kNow, kNow - 299999, false, 2}, false, 2},
        {"after two attempts, recording: 5 minutes", {kNow, kNow, kNow - 200000, true, 7}, false, 7},
        {"past 5 minutes", {kNow, kNow, kNow - 300001, false, 2}, true, 2},
        {"callbacks stopped", {kNow, kNow - 15001, kNow - 10, false, 0}, true, 0},
        {"callbacks stopped, any attempt count", {kNow, kNow - 15001, kNow - 10, false, 9}, true, 0},
        {"callbacks 15 s old is not past the limit", {kNow, kNow - 15000, kNow - 10, false, 0}, false, 0},
        {"fresh signal resets the attempts", {kNow, kNow, kNow - 4999, false, 5}, false, 0},
        {"signal 5 s old keeps them", {kNow, kNow, kNow - 5000, false, 5}, false, 5},
        {"stamps in the future count as age 0", {kNow, kNow + 50, kNow + 50, false, 3}, false, 0},
        {"never stamped, early in the process", {3000, 0, 0, false, 0}, false, 0},
        {"never stamped, 16 s in", {16000, 0, 0, false, 0}, true, 0},
    };
    for (const Case& c : cases) {
        const StallAssessment result = assess_stall(c.in);
        EXPECT_EQ(result.stalled, c.stalled) << c.what;
        EXPECT_EQ(result.reopen_attempts, c.attempts_after) << c.what;
        // The age stops at zero for a stamp ahead of now; a plain unsigned subtraction of 50 ms
        // too much would give a huge age.
        EXPECT_EQ(result.callback_age_ms,
                  c.in.now_ms > c.in.last_callback_ms ? c.in.now_ms - c.in.last_callback_ms : 0)
            << c.what;
    }
}

}  // namespace
}  // namespace murmo
