#include "lib/setup.h"

#include "logging/logging.h"
#include "shell/autostart.h"

namespace murmo {

Result<void> setup_app() {
    // In this order, as each piece joins the program:
    //  - the tray icon and its menu, registered as TrayState before any
    //    thread starts (a failure there ends the set-up with its error);
    //  - the keyboard hook (start_keyboard_hook);
    //  - the microphone watchdog on its own thread;
    //  - the session-token refresh (spawn_jwt_refresh);
    //  - the delayed update check (spawn_update_boot_check).
    ensure_autostart();
    // Then, with the overlay placement and watchdog:
    //  - load the saved overlay position;
    //  - size, place, unminimize and show "overlay" (it was created hidden);
    //  - the overlay's window-event handler;
    //  - the overlay watchdog on its own unnamed thread.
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
