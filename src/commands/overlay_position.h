#pragma once
// Where the overlay's orb sits: the position the user last dragged it to,
// the positions the program gave the overlay itself (so their move events
// are not mistaken for drags), the toy-mode flag, the orb's size rule and the
// position file "overlay.json".
//
// Positions kept here and in the file are relative to the monitor's top-left
// corner, not to the desktop's: the orb is placed by adding the origin of the
// monitor it is on, and a dragged position is stored after subtracting it, so
// an orb on a monitor that does not start at the desktop's origin stays there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace murmo::commands {

// The orb side at scale 1, and how far its bottom edge stays above the
// monitor's bottom at scale 1.
inline constexpr double kOrbSideAtScaleOne = 200.0;
inline constexpr double kOrbBottomMarginAtScaleOne = 40.0;
// How many of the program's own placements are remembered.
inline constexpr std::size_t kProgrammaticPositionsKept = 8;

struct SavedOverlayPosition {
    std::mutex mutex;
    std::optional<shell::PhysicalPosition> position;  // relative to the monitor
};

struct ProgrammaticPositions {
    std::mutex mutex;
    std::deque<shell::PhysicalPosition> positions;  // desktop positions, oldest first
};

// Process-wide; all start empty and false.
extern SavedOverlayPosition saved_overlay_position;
extern ProgrammaticPositions programmatic_positions;
extern std::atomic<bool> position_save_pending;
extern std::atomic<bool> toy_mode_active;

// Truncated toward zero and saturated to the type's range; not-a-number is 0.
int32_t saturating_i32(double value);
uint32_t saturating_u32(double value);

// The orb's side for a monitor scale factor: 200 × scale, fraction dropped.
uint32_t orb_size(double scale_factor);

// The idle orb's top-left corner relative to a monitor of the given size:
// the saved position held inside the monitor, else the bottom centre.
shell::PhysicalPosition idle_orb_position(uint32_t monitor_width, uint32_t monitor_height,
                                          double scale_factor, uint32_t orb_width, uint32_t orb_height);
// The same on `monitor`, in desktop coordinates.
shell::PhysicalPosition idle_orb_position(const shell::Monitor& monitor, shell::PhysicalSize orb);

// Desktop coordinates of a position relative to `monitor`, and back.
shell::PhysicalPosition desktop_position(const shell::Monitor& monitor, shell::PhysicalPosition relative);
shell::PhysicalPosition monitor_relative_position(const shell::Monitor& monitor,
                                                  shell::PhysicalPosition desktop);

// Records a position the program is about to give the overlay.
void remember_overlay_position(shell::PhysicalPosition position);
std::vector<shell::PhysicalPosition> remembered_overlay_positions();

// The file's text for a position: {"x":-30,"y":50}.
std::string overlay_position_text(shell::PhysicalPosition position);
// A JSON object whose members "x" and "y" are integers in the signed 64-bit
// range (other members ignored, surrounding JSON blanks allowed), each
// narrowed to its low 32 bits; none for anything else.
std::optional<shell::PhysicalPosition> parse_overlay_position(std::string_view text);

// Fills saved_overlay_position from "overlay.json", once at start. Silent.
void load_overlay_position();

// Writes saved_overlay_position to "overlay.json" (nothing when none is
// saved or there is no profile folder). Writers take turns, and each reads
// the position only once it is its turn, so the file always ends with the
// latest position and is replaced whole. Silent.
void write_overlay_position();

// How long after a move the position file is written; the moves of a drag
// that come meanwhile ride on the same write.
inline constexpr std::chrono::milliseconds kPositionSaveDelay{500};

// Body of the short-lived saver thread that a move starts when no save is
// pending: waits kPositionSaveDelay, clears position_save_pending, then
// writes the latest position.
void overlay_position_saver_thread();

}  // namespace murmo::commands
