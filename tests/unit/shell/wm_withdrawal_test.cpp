// What a show after a hide still waits for from the window manager, through
// the orders in which its answers can come.
#include "shell/wm_withdrawal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmo::shell {
namespace {

struct Step {
    enum Kind { Map, MapWithoutWindowManager, Withdraw, StateSet, StateRemoved } kind;
    bool withdrawn;   // what WM_STATE reads after the step
    bool show_waits;  // once the window is hidden: whether a show now must wait
};

TEST(WmWithdrawal, AShowWaitsUntilTheWindowManagerHasLetTheWindowGo) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"hidden once taken in",
         {{Step::Map, true, false},
          {Step::StateSet, false, false},
          {Step::Withdraw, false, true},
          {Step::StateRemoved, true, false}}},
        {"hidden before it was taken in",
         {{Step::Map, true, false},
          {Step::Withdraw, true, true},
          {Step::StateSet, false, true},
          {Step::StateRemoved, true, false}}},
        // Both answers given by the time the first of their events comes.
        {"both answers read at once",
         {{Step::Map, true, false}, {Step::Withdraw, true, true}, {Step::StateSet, true, false}}},
        {"minimized, then hidden",
         {{Step::Map, true, false},
          {Step::StateSet, false, false},
          {Step::StateSet, false, false},
          {Step::Withdraw, false, true},
          {Step::StateRemoved, true, false}}},
        {"no window manager", {{Step::MapWithoutWindowManager, true, false}, {Step::Withdraw, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WmAnswersDue due;
        bool hidden = true;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            switch (step.kind) {
                case Step::Map:
                case Step::MapWithoutWindowManager:
                    note_map(due, step.kind == Step::Map);
                    hidden = false;
                    break;
                case Step::Withdraw:
                    note_withdrawal(due);
                    hidden = true;
                    break;
                case Step::StateSet:
                case Step::StateRemoved:
                    note_wm_state(due, step.kind == Step::StateSet, step.withdrawn);
                    break;
            }
            if (hidden) {
                EXPECT_EQ(withdrawal_unfinished(due, step.withdrawn), step.show_waits) << "after step " << i;
            }
        }
    }
}

}  // namespace
}  // namespace murmo::shell
