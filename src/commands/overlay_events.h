#pragma once
// The overlay floats above everything and must neither keep the user's
// keyboard focus nor get lost. Its window events turn the user's drags into
// the remembered orb position and hand the focus back to the user's
// application after a click on the overlay; the watchdog brings the overlay
// back when the desktop minimizes it (Show Desktop).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "shell/shell.h"

namespace murmo::commands {

// A move this close on both axes to a position the program set is the
// program's own.
inline constexpr int32_t kOwnMoveTolerance = 2;
// The give-back waits for the left button, polling it this often at most
// this many times (about 10 s), then a little longer so that the press that
// focused the overlay has ended everywhere.
inline constexpr int kButtonPolls = 200;
inline constexpr std::chrono::milliseconds kButtonPollInterval{50};
inline constexpr std::chrono::milliseconds kFocusRestoreDelay{120};
inline constexpr std::chrono::seconds kOverlayWatchdogInterval{3};

// True while a focus_restore_thread runs.
extern std::atomic<bool> focus_restore_running;

// The position that a move of the overlay to `moved_to` (desktop
// coordinates) leaves to be saved, relative to `monitor` (to the desktop
// when unknown). None in toy mode, and none when the move lands within
// kOwnMoveTolerance on both axes of one of `own_positions`.
std::optional<shell::PhysicalPosition> position_to_save(
    shell::PhysicalPosition moved_to, std::span<const shell::PhysicalPosition> own_positions, bool toy_mode,
    const std::optional<shell::Monitor>& monitor);

// Registers on_overlay_window_event on window "overlay", when it exists.
void attach_overlay_window_handler();
// Main thread: every event of the overlay. Moves and focus gains, each
// ignored in toy mode; a reloaded page (its web process ended), which puts
// the overlay back as the idle orb that takes the pointer.
void on_overlay_window_event(shell::WindowEvent& event);

// Gives the focus back to the user's application once the left button is up
// (or after about 10 s), unless a game has taken the overlay meanwhile.
void focus_restore_thread();
// Forever: every few seconds, an overlay the desktop minimized is restored.
void overlay_watchdog_thread();

}  // namespace murmo::commands
