#pragma once
// A window manager answers a window's map (by setting WM_STATE) and its
// withdrawal (by taking WM_STATE away, or setting it to Withdrawn) in its
// own time, and in the order they came. A map sent before it has finished
// the last withdrawal can be taken for part of it: the window then stays
// unmapped while the toolkit believes it shown. So a show after a hide waits
// until the window manager has let the window go. What it still has to
// answer is kept here, apart from the toolkit, so that it can be followed
// without a display.

namespace murmo::shell {

struct WmAnswersDue {
    // A map it has not answered yet.
    bool map = false;
    // A withdrawal that came before the map's answer: the window manager
    // will take the window in, then let it go.
    bool withdrawal = false;
};

// The hidden window was mapped; nobody answers without a window manager.
void note_map(WmAnswersDue& due, bool window_manager_runs);
// The shown window was withdrawn.
void note_withdrawal(WmAnswersDue& due);
// WM_STATE changed: given a value (`set`), or taken away; `withdrawn` when
// the window reads as Withdrawn now, whatever came in between.
void note_wm_state(WmAnswersDue& due, bool set, bool withdrawn);
// Whether a map now could be taken for part of a withdrawal: one still due,
// or one that WM_STATE shows under way (`withdrawn` false).
bool withdrawal_unfinished(const WmAnswersDue& due, bool withdrawn);

}  // namespace murmo::shell
