/*
 * Turns the overlay window into an idle orb, a paste popup or a game layer over the whole monitor.
 * The shape functions compute a rectangle from the monitor, the orb's also from the saved
 * position; the mode functions apply it, then unminimize and show the window. Each placement is
 * recorded before the window moves, because the overlay's move handler saves unrecorded moves as
 * drags while toy_mode_active is clear. An existing window with no known monitor keeps its size
 * and place but is still shown.
 */
#include "commands/overlay_modes.h"

#include "commands/overlay_position.h"
#include "shell/arguments.h"
#include "shell/event_names.h"

namespace murmo::commands {
namespace {

constexpr std::string_view kOverlay = shell::kOverlayLabel;
constexpr std::string_view kKeepPositionKey = "keepPosition";

nlohmann::ordered_json nothing() {
    return nlohmann::ordered_json(nullptr);
}

std::optional<shell::Monitor> overlay_monitor() {
    Result<std::optional<shell::Monitor>> monitor = shell::current_monitor(kOverlay);
    return monitor ? *monitor : std::nullopt;
}

// Recorded first, so the move events this placement causes are not taken
// for the user's drag.
void apply_shape(const OverlayShape& shape) {
    remember_overlay_position(shape.position);
    (void)shell::set_size(kOverlay, shape.size);
    (void)shell::set_position(kOverlay, shape.position);
}

void unminimize_and_show() {
    (void)shell::unminimize(kOverlay);
    (void)shell::show(kOverlay);
}

}  // namespace

OverlayShape idle_orb_shape(const shell::Monitor& monitor) {
    const uint32_t side = orb_size(monitor.scale_factor);
    const shell::PhysicalSize size{side, side};
    return {idle_orb_position(monitor, size), size};
}

OverlayShape paste_popup_shape(const shell::Monitor& monitor) {
    const double scale = monitor.scale_factor;
    const uint32_t width = saturating_u32(kPopupWidthAtScaleOne * scale);
    const uint32_t height = saturating_u32(kPopupHeightAtScaleOne * scale);
    // On a 1920 × 1080 monitor at scale 1.5 the popup is 645 × 390, x is 637.5 cut to 637, and y
    // is 1080 - 390 - 90 = 600. Working in doubles gives a popup larger than the monitor a
    // negative offset instead of an unsigned wrap.
    const double x = (static_cast<double>(monitor.size.width) - width) * 0.5;
    const double y =
        (static_cast<double>(monitor.size.height) - height) - kPopupBottomMarginAtScaleOne * scale;
    return {desktop_position(monitor, {saturating_i32(x), saturating_i32(y)}), {width, height}};
}

OverlayShape toy_layer_shape(const shell::Monitor& monitor) {
    return {monitor.position, monitor.size};
}

bool place_idle_orb() {
    const std::optional<shell::Monitor> monitor = overlay_monitor();
    if (!monitor) {
        return false;
    }
    apply_shape(idle_orb_shape(*monitor));
    return true;
}

void enter_toy_mode() {
    if (!shell::window_exists(kOverlay)) {
        return;
    }
    if (const std::optional<shell::Monitor> monitor = overlay_monitor()) {
        // Place first, then grow: a window grown where the orb sits would
        // reach past the monitor's edge until it moves.
        const OverlayShape layer = toy_layer_shape(*monitor);
        // The toy flag may still be clear here, so this record is what keeps the move to the
        // monitor's corner from being saved as a drag.
        remember_overlay_position(layer.position);
        (void)shell::set_position(kOverlay, layer.position);
        (void)shell::set_size(kOverlay, layer.size);
    }
    unminimize_and_show();
    // Set before the focus is taken: on_overlay_focused ignores a gain in toy mode, and with the
    // flag clear it would start a thread to give the focus back.
    toy_mode_active.store(true);
    // The games are played with the keyboard too.
    (void)shell::set_focus(kOverlay);
    shell::emit(kEnterToyModeEvent);
}

void return_to_idle_orb() {
    if (!shell::window_exists(kOverlay)) {
        return;
    }
    toy_mode_active.store(false);
    (void)place_idle_orb();
    unminimize_and_show();
}

void show_paste_popup() {
    if (!shell::window_exists(kOverlay)) {
        return;
    }
    if (const std::optional<shell::Monitor> monitor = overlay_monitor()) {
        apply_shape(paste_popup_shape(*monitor));
    }
    unminimize_and_show();
}

CommandResult activate_toy_mode(const shell::Invocation& /*call*/) {
    enter_toy_mode();
    return nothing();
}

CommandResult exit_toy_mode(const shell::Invocation& /*call*/) {
    return_to_idle_orb();
    return nothing();
}

CommandResult go_idle_window(const shell::Invocation& call) {
    // A failed read returns before the overlay or the toy flag changes.
    if (Result<std::optional<bool>> keep_position = shell::optional_bool(call, kKeepPositionKey);
        !keep_position) {
        return Error{keep_position.error()};
    }
    return_to_idle_orb();
    return nothing();
}

CommandResult paste_popup_window(const shell::Invocation& /*call*/) {
    show_paste_popup();
    return nothing();
}

}  // namespace murmo::commands
