/*
 * Hides the tray icons and windows before the process ends and can bring them back. The clean-up
 * notes per window whether it was visible; the undo reads those notes and clears them.
 */
#include "shell/hand_over.h"

#include <array>
#include <string_view>

#include "shell/shell.h"
#include "shell/tray.h"

namespace murmo::shell {
namespace {

constexpr std::array<std::string_view, 2> kWindowLabels = {kMainLabel, kOverlayLabel};

// Which windows the clean-up hid; touched on the main thread only.
std::array<bool, kWindowLabels.size()>& hidden_windows() {
    static std::array<bool, kWindowLabels.size()> hidden{};
    return hidden;
}

}  // namespace

void clean_up_before_exit() {
    run_on_main_and_wait([] {
        set_tray_icons_visible(false);
        for (size_t i = 0; i < kWindowLabels.size(); ++i) {
            const Result<bool> visible = is_visible(kWindowLabels[i]);
            // Asked before the hide below, which would make the answer false. A failed query
            // counts as not visible.
            hidden_windows()[i] = visible && *visible;
            (void)hide(kWindowLabels[i]);
        }
    });
}

void undo_clean_up_before_exit() {
    run_on_main_and_wait([] {
        set_tray_icons_visible(true);
        for (size_t i = 0; i < kWindowLabels.size(); ++i) {
            if (hidden_windows()[i] || kWindowLabels[i] == kMainLabel) (void)show(kWindowLabels[i]);
            // Cleared so that a repeated undo does not show the overlay again.
            hidden_windows()[i] = false;
        }
        (void)set_focus(kMainLabel);
    });
}

}  // namespace murmo::shell
