#pragma once
// The overlay's three shapes on its current monitor: the idle orb, the paste
// popup offered after a failed paste, and the toy layer over the whole
// monitor on which the overlay page runs its games. The overlay page switches
// between them through the commands below; the tray's play entry opens the
// toy layer directly. The native side only sizes, places, shows and focuses
// the window and keeps the toy-mode flag; what the page draws is its own.
//
// Shapes are placed on the monitor the overlay is on, offset by that
// monitor's origin, so a second monitor keeps its orb, popup and game.

#include "commands/dispatcher.h"
#include "shell/shell.h"

namespace murmo::commands {

// The popup's size at scale 1, and how far its bottom edge stays above the
// monitor's bottom.
inline constexpr double kPopupWidthAtScaleOne = 430.0;
inline constexpr double kPopupHeightAtScaleOne = 260.0;
inline constexpr double kPopupBottomMarginAtScaleOne = 60.0;

// A window's place and size in physical pixels, the place in desktop
// coordinates.
struct OverlayShape {
    shell::PhysicalPosition position;
    shell::PhysicalSize size;
};

// The orb at the saved position held on the monitor, else at the bottom centre.
OverlayShape idle_orb_shape(const shell::Monitor& monitor);
// 430 × 260 times the scale, centred, 60 × the scale above the bottom.
OverlayShape paste_popup_shape(const shell::Monitor& monitor);
// The whole monitor.
OverlayShape toy_layer_shape(const shell::Monitor& monitor);

// The idle orb's size and place on the overlay's current monitor, recorded
// with remember_overlay_position before the overlay is moved. False when the
// overlay or its monitor is unknown (nothing changed then). Errors of the
// window operations are ignored.
bool place_idle_orb();

// The toy layer: placed and sized over the current monitor, shown, flagged,
// focused, and announced to the pages with "overlay:enter-toy-mode". Does
// nothing without the overlay.
void enter_toy_mode();
// Back to the idle orb with the toy flag cleared; nothing (flag included)
// without the overlay.
void return_to_idle_orb();
// The paste popup; the toy flag and the focus stay as they are.
void show_paste_popup();

// The page's commands. None fails but for go_idle_window's argument reader;
// each answers null, also when the overlay is gone.
CommandResult activate_toy_mode(const shell::Invocation& call);
CommandResult exit_toy_mode(const shell::Invocation& call);
// keepPosition (optional boolean) is read and has no effect: the orb always
// goes to the remembered place, or the default one.
CommandResult go_idle_window(const shell::Invocation& call);
CommandResult paste_popup_window(const shell::Invocation& call);

}  // namespace murmo::commands
