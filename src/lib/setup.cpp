#include "lib/setup.h"

#include "audio/watchdog.h"
#include "base/threads.h"
#include "commands/overlay_events.h"
#include "commands/overlay_modes.h"
#include "commands/overlay_position.h"
#include "hotkey/receiver.h"
#include "hotkey/usage.h"
#include "lib/tray.h"
#include "logging/logging.h"
#include "refresh/refresh.h"
#include "shell/autostart.h"
#include "updater/update_check.h"
#include "win_hook/keyboard_hook.h"

namespace murmo {
namespace {

// What a chord may change beyond the dictation: the tray's look, and toy
// mode, which a chord press ends.
ReceiverCallbacks receiver_callbacks() {
    ReceiverCallbacks callbacks;
    callbacks.set_tray_recording = set_tray_recording;
    callbacks.clear_toy_mode = [] { commands::toy_mode_active.store(false); };
    return callbacks;
}

}  // namespace

Result<void> setup_app() {
    // In this order, as each piece joins the program. TrayState is
    // registered before any thread starts.
    if (Result<void> tray = create_tray(); !tray) {
        return tray;
    }
    // A dictation counts its words at once and writes them after its paste;
    // a way out in between must not lose them.
    shell::add_exit_step(save_usage);
    set_receiver_callbacks(receiver_callbacks());
    start_keyboard_hook(hotkey_receiver_thread);
    spawn_thread("", [] { mic_watchdog(); });
    spawn_jwt_refresh();
    updater::spawn_update_boot_check();
    ensure_autostart();
    commands::load_overlay_position();
    place_and_show_overlay();
    commands::attach_overlay_window_handler();
    spawn_thread("", [] { commands::overlay_watchdog_thread(); });
    attach_main_window_handler();
    LOG_INFO(logging::kLib, "Murmo iniciado ✓");
    return {};
}

void ensure_autostart() {
    // A failed question counts as "not enabled": enabling again is harmless.
    if (auto enabled = shell::autostart_is_enabled(); enabled && *enabled) {
        return;
    }
    if (auto written = shell::enable_autostart(); written) {
        LOG_INFO(logging::kLib, "Autostart habilitado ✓");
    } else {
        LOG_WARN(logging::kLib, "Autostart falhou: {}", written.error());
    }
}

void place_and_show_overlay() {
    // Without a known monitor the overlay keeps the size and place it was
    // created with, and is shown all the same.
    commands::return_to_idle_orb();
}

void on_main_window_event(shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested) {
        return;
    }
    event.prevent_close = true;
    (void)shell::hide(shell::kMainLabel);
}

void attach_main_window_handler() {
    if (!shell::window_exists(shell::kMainLabel)) {
        return;
    }
    shell::on_window_event(shell::kMainLabel, on_main_window_event);
}

void on_second_instance(const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
    LOG_INFO(logging::kLib, "Segunda instância bloqueada — mostrando a janela existente");
    if (!shell::window_exists(shell::kMainLabel)) {
        return;
    }
    (void)shell::show(shell::kMainLabel);
    (void)shell::set_focus(shell::kMainLabel);
}

}  // namespace murmo
