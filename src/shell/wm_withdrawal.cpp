/*
 * Keeps the two flags in step with maps, withdrawals and WM_STATE changes as callers report them.
 */
#include "shell/wm_withdrawal.h"

namespace murmo::shell {

void note_map(WmAnswersDue& due, bool window_manager_runs) {
    due.map = window_manager_runs;
}

void note_withdrawal(WmAnswersDue& due) {
    if (due.map) due.withdrawal = true;
}

void note_wm_state(WmAnswersDue& due, bool set, bool withdrawn) {
    // The map is settled first, so a single change that sets WM_STATE to Withdrawn can clear both
    // flags.
    if (set) due.map = false;
    if (!due.map && withdrawn) due.withdrawal = false;
}

bool withdrawal_unfinished(const WmAnswersDue& due, bool withdrawn) {
    return due.withdrawal || !withdrawn;
}

}  // namespace murmo::shell
