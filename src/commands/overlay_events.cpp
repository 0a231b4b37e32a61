#include "commands/overlay_events.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "commands/overlay_modes.h"
#include "commands/overlay_position.h"
#include "logging/logging.h"
#include "platform/window_system.h"
#include "win_hook/focus.h"

namespace murmo::commands {

std::atomic<bool> focus_restore_running{false};

namespace {

constexpr std::string_view kOverlay = shell::kOverlayLabel;

bool within_tolerance(shell::PhysicalPosition a, shell::PhysicalPosition b) {
    return std::abs(int64_t{a.x} - b.x) <= kOwnMoveTolerance &&
           std::abs(int64_t{a.y} - b.y) <= kOwnMoveTolerance;
}

void on_overlay_moved(shell::PhysicalPosition moved_to) {
    const std::vector<shell::PhysicalPosition> own = remembered_overlay_positions();
    Result<std::optional<shell::Monitor>> monitor = shell::current_monitor(kOverlay);
    const std::optional<shell::PhysicalPosition> position =
        position_to_save(moved_to, own, toy_mode_active.load(), monitor ? *monitor : std::nullopt);
    if (!position) {
        return;
    }
    {
        std::lock_guard lock(saved_overlay_position.mutex);
        saved_overlay_position.position = *position;
    }
    // One saver per pending save; it writes whatever is latest by then.
    if (!position_save_pending.exchange(true)) {
        spawn_thread("", overlay_position_saver_thread);
    }
}

void on_overlay_focused() {
    if (toy_mode_active.load()) {
        return;
    }
    if (focus_restore_running.exchange(true)) {
        return;
    }
    spawn_thread("", focus_restore_thread);
}

// The new page starts from scratch; the window must too, or a popup or a
// game's layer would stay over the desktop, catching clicks or letting all
// of them through, with nothing left to put it right.
void on_overlay_page_reloaded() {
    return_to_idle_orb();
    (void)shell::set_ignore_cursor_events(kOverlay, false);
}

}  // namespace

std::optional<shell::PhysicalPosition> position_to_save(
    shell::PhysicalPosition moved_to, std::span<const shell::PhysicalPosition> own_positions, bool toy_mode,
    const std::optional<shell::Monitor>& monitor) {
    if (toy_mode) {
        return std::nullopt;
    }
    for (const shell::PhysicalPosition& own : own_positions) {
        if (within_tolerance(moved_to, own)) {
            return std::nullopt;
        }
    }
    return monitor ? monitor_relative_position(*monitor, moved_to) : moved_to;
}

void attach_overlay_window_handler() {
    if (!shell::window_exists(kOverlay)) {
        return;
    }
    shell::on_window_event(kOverlay, on_overlay_window_event);
}

void on_overlay_window_event(shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEventKind::Moved:
            on_overlay_moved(event.position);
            break;
        case shell::WindowEventKind::Focused:
            on_overlay_focused();
            break;
        case shell::WindowEventKind::PageReloaded:
            on_overlay_page_reloaded();
            break;
        case shell::WindowEventKind::CloseRequested:
        case shell::WindowEventKind::Resized:
        case shell::WindowEventKind::Unfocused:
            break;
    }
}

void focus_restore_thread() {
    // Cleared on every way out, or no give-back would ever start again.
    struct ClearRunning {
        ~ClearRunning() { focus_restore_running.store(false); }
    } clear_running;
    for (int poll = 0; poll < kButtonPolls && left_button_held(); ++poll) {
        std::this_thread::sleep_for(kButtonPollInterval);
    }
    std::this_thread::sleep_for(kFocusRestoreDelay);
    // The click may have been the one that started a game, which took the
    // focus for its keys meanwhile: it keeps it.
    if (toy_mode_active.load()) {
        return;
    }
    restore_focus();
}

void overlay_watchdog_thread() {
    for (;;) {
        std::this_thread::sleep_for(kOverlayWatchdogInterval);
        if (!shell::window_exists(kOverlay)) {
            continue;
        }
        const Result<bool> minimized = shell::is_minimized(kOverlay);
        if (!minimized || !*minimized) {
            continue;
        }
        LOG_INFO(logging::kLib, "Overlay minimizado (Win+D?) — restaurando");
        (void)shell::unminimize(kOverlay);
        (void)shell::show(kOverlay);
    }
}

}  // namespace murmo::commands
