/*
 * Computes where the idle orb goes and carries its dragged position between memory and the
 * position file. The position is loaded into saved_overlay_position, held inside the monitor each
 * time the orb is placed, and written back by a delayed saver thread. The program's own placements
 * form a separate short list, which the move handler compares against to tell them from drags.
 * Each of the two has its own mutex and a third serializes file writes; a writer takes the write
 * mutex first, then the position's.
 */
#include "commands/overlay_position.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/private_file.h"
#include "config/data_files.h"
#include "config/paths.h"
#include "config/strict_json.h"

namespace murmo::commands {

SavedOverlayPosition saved_overlay_position;
ProgrammaticPositions programmatic_positions;
std::atomic<bool> position_save_pending{false};
std::atomic<bool> toy_mode_active{false};

namespace {

constexpr std::string_view kXMember = "x";
constexpr std::string_view kYMember = "y";

// One writer at a time, from reading the position to the rename.
std::mutex g_file_write_mutex;

template <typename Int>
Int saturating(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double truncated = std::trunc(value);
    // Casting an out-of-range double to an integer is undefined behaviour, so both ends are tested
    // first; infinities end here too. The limits of a 32-bit Int convert to double exactly, which
    // the maximum of a 64-bit one would not.
    if (truncated <= static_cast<double>(std::numeric_limits<Int>::min())) {
        return std::numeric_limits<Int>::min();
    }
    if (truncated >= static_cast<double>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(truncated);
}

int32_t clamp_to_i32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// How far the orb may go along one axis: the room left beside it, read as a
// signed number, never below 0.
int32_t clamp_limit(uint32_t monitor_extent, uint32_t orb_extent) {
    // The comparison prevents an unsigned wrap: an orb of 200 on an extent of 150 leaves room 0,
    // not a number near 2^32.
    const uint32_t room = monitor_extent > orb_extent ? monitor_extent - orb_extent : 0;
    return std::max(static_cast<int32_t>(room), 0);
}

int32_t held_inside(int32_t saved, int32_t limit) {
    return saved < 0 ? 0 : std::min(saved, limit);
}

// The low 32 bits, as the file's reader narrows its numbers.
int32_t low_32_bits(int64_t value) {
    // For example, 4294967297 (2^32 + 1) becomes 1 and 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// "x" and "y" must be integers in the signed 64-bit range.
std::optional<int64_t> integer_member(const nlohmann::json& object, std::string_view name) {
    const auto member = object.find(name);
    if (member == object.end()) {
        return std::nullopt;
    }
    return json_signed_integer(*member);
}

}  // namespace

int32_t saturating_i32(double value) {
    return saturating<int32_t>(value);
}

uint32_t saturating_u32(double value) {
    return saturating<uint32_t>(value);
}

uint32_t orb_size(double scale_factor) {
    return saturating_u32(kOrbSideAtScaleOne * scale_factor);
}

shell::PhysicalPosition idle_orb_position(uint32_t monitor_width, uint32_t monitor_height,
                                          double scale_factor, uint32_t orb_width, uint32_t orb_height) {
    {
        std::lock_guard lock(saved_overlay_position.mutex);
        // With a 200 × 200 orb on a 1920 × 1080 monitor the limits are 1720 and 880, so a saved
        // (1900, -30) is placed at (1720, 0). The stored value is left unchanged, so a larger
        // monitor can still use it in full.
        if (const auto& saved = saved_overlay_position.position) {
            return {held_inside(saved->x, clamp_limit(monitor_width, orb_width)),
                    held_inside(saved->y, clamp_limit(monitor_height, orb_height))};
        }
    }
    // A 200 × 200 orb on 1920 × 1080 at scale 1 gets x = 860 and y = 1080 - 200 - 40 = 840.
    const double x = (static_cast<double>(monitor_width) - static_cast<double>(orb_width)) * 0.5;
    const double y = (static_cast<double>(monitor_height) - static_cast<double>(orb_height)) -
                     kOrbBottomMarginAtScaleOne * scale_factor;
    return {saturating_i32(x), saturating_i32(y)};
}

shell::PhysicalPosition idle_orb_position(const shell::Monitor& monitor, shell::PhysicalSize orb) {
    return desktop_position(monitor, idle_orb_position(monitor.size.width, monitor.size.height,
                                                       monitor.scale_factor, orb.width, orb.height));
}

shell::PhysicalPosition desktop_position(const shell::Monitor& monitor, shell::PhysicalPosition relative) {
    // Added in 64 bits because the sum of two int32_t values can overflow their own type. A
    // relative (860, 840) on a monitor at (1920, 0) becomes (2780, 840).
    return {clamp_to_i32(int64_t{monitor.position.x} + relative.x),
            clamp_to_i32(int64_t{monitor.position.y} + relative.y)};
}

shell::PhysicalPosition monitor_relative_position(const shell::Monitor& monitor,
                                                  shell::PhysicalPosition desktop) {
    return {clamp_to_i32(int64_t{desktop.x} - monitor.position.x),
            clamp_to_i32(int64_t{desktop.y} - monitor.position.y)};
}

void remember_overlay_position(shell::PhysicalPosition position) {
    std::lock_guard lock(programmatic_positions.mutex);
    programmatic_positions.positions.push_back(position);
    // Duplicates are kept and take a slot each, so a position counts as the program's own only
    // until eight newer records have pushed it out.
    while (programmatic_positions.positions.size() > kProgrammaticPositionsKept) {
        programmatic_positions.positions.pop_front();
    }
}

std::vector<shell::PhysicalPosition> remembered_overlay_positions() {
    // The list is copied under the lock, so the caller can compare positions without holding the
    // mutex.
    std::lock_guard lock(programmatic_positions.mutex);
    return {programmatic_positions.positions.begin(), programmatic_positions.positions.end()};
}

std::string overlay_position_text(shell::PhysicalPosition position) {
    return fmt::format(R"({{"x":{},"y":{}}})", position.x, position.y);
}

std::optional<shell::PhysicalPosition> parse_overlay_position(std::string_view text) {
    // The top level must be an object; other members may hold anything, and
    // a repeated member counts with its last value.
    const std::optional<nlohmann::json> document =
        parse_strict_json(text, {.repeated = RepeatedMembers::Allowed});
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    const std::optional<int64_t> x = integer_member(*document, kXMember);
    const std::optional<int64_t> y = integer_member(*document, kYMember);
    if (!x || !y) {
        return std::nullopt;
    }
    return shell::PhysicalPosition{low_32_bits(*x), low_32_bits(*y)};
}

void load_overlay_position() {
    const std::optional<std::filesystem::path> path = overlay_json_path();
    if (!path) {
        return;
    }
    const std::optional<std::string> text = read_small_file(*path);
    if (!text) {
        return;
    }
    // Text that does not parse leaves the position as it was; while none is saved,
    // idle_orb_position falls back to the bottom centre.
    if (const auto position = parse_overlay_position(*text)) {
        std::lock_guard lock(saved_overlay_position.mutex);
        saved_overlay_position.position = *position;
    }
}

void write_overlay_position() {
    std::lock_guard turn(g_file_write_mutex);
    std::optional<shell::PhysicalPosition> position;
    {
        // Held only for the copy, so the move handler, which takes the same mutex on the main
        // thread, does not wait for the file write.
        std::lock_guard lock(saved_overlay_position.mutex);
        position = saved_overlay_position.position;
    }
    if (!position) {
        return;
    }
    const std::optional<std::filesystem::path> path = overlay_json_path();
    if (!path) {
        return;
    }
    ensure_private_folder(path->parent_path());
    (void)write_private_file(*path, overlay_position_text(*position));
}

void overlay_position_saver_thread() {
    std::this_thread::sleep_for(kPositionSaveDelay);
    // Cleared before the position is read: a move from now on schedules a
    // further save, so the last position of a drag always reaches the file.
    position_save_pending.store(false);
    write_overlay_position();
}

}  // namespace murmo::commands
