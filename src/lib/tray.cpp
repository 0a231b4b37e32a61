/*
 * Puts the program's icon in the tray and answers its clicks and menu. create_tray builds the icon
 * and hands a TrayState to the shell; set_tray_recording later finds that state again to swap
 * image and tooltip. Menu choices come in as ids and are routed to the window, clipboard, paste,
 * toy mode, update or exit code. Copy and paste read the last transcription on the calling thread,
 * then move it into a new thread that does the slow part.
 */
#include "lib/tray.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/threads.h"
#include "commands/overlay_modes.h"
#include "config/app_state.h"
#include "hotkey/paste.h"
#include "logging/logging.h"
#include "platform/clipboard.h"
#include "shell/shell.h"
#include "updater/update_check.h"

namespace murmo {
namespace {

shell::TrayMenuEntry item(std::string_view id, std::string_view label) {
    return {shell::TrayMenuEntry::Kind::Item, std::string(id), std::string(label), true};
}

std::optional<std::string> last_transcription() {
    // A missing AppState reads the same as having no transcription, so callers test just one
    // optional.
    const std::shared_ptr<AppState> state = shell::try_state<AppState>();
    if (!state) {
        return std::nullopt;
    }
    return get_last_text(*state);
}

void show_and_focus_main() {
    if (!shell::window_exists(shell::kMainLabel)) {
        return;
    }
    (void)shell::show(shell::kMainLabel);
    (void)shell::set_focus(shell::kMainLabel);
}

void check_for_update_from_tray() {
    show_and_focus_main();
    // Manual: the pages hear every outcome, "no update" included.
    updater::spawn_update_check(true);
}

// Closing the main window merely hides it, so this entry is how the tray menu ends the process.
[[noreturn]] void quit_from_tray() {
    LOG_INFO(logging::kLib, "Saindo...");
    shell::exit_process(0);
}

}  // namespace

shell::RgbaImage make_recording_icon() {
    shell::RgbaImage icon;
    icon.width = kRecordingIconSide;
    icon.height = kRecordingIconSide;
    // 32 × 32 pixels of 4 bytes make 4096 bytes, reserved up front so that the loop below never
    // reallocates. The size_t operand comes first so that the whole product is computed in that
    // type.
    icon.rgba.reserve(std::size_t{kRecordingIconSide} * kRecordingIconSide * kRecordingIconPixel.size());
    for (uint32_t pixel = 0; pixel < kRecordingIconSide * kRecordingIconSide; ++pixel) {
        icon.rgba.insert(icon.rgba.end(), kRecordingIconPixel.begin(), kRecordingIconPixel.end());
    }
    return icon;
}

// The separator's empty id matches no branch of on_tray_menu_event.
std::vector<shell::TrayMenuEntry> tray_menu_entries() {
    return {
        item(kTrayShowId, "Abrir Murmo"),
        item(kTrayCopyLastId, "Copiar última transcrição"),
        item(kTrayPasteLastId, "Colar última transcrição"),
        item(kTrayPlayId, "🎾  Brincar com o Murmo"),
        item(kTrayCheckUpdateId, "🔄  Buscar atualizações"),
        {shell::TrayMenuEntry::Kind::Separator, "", "", true},
        item(kTrayQuitId, "Sair"),
    };
}

Result<void> create_tray() {
    auto state = std::make_shared<TrayState>();
    state->idle_icon = shell::default_window_icon();
    state->recording_icon = make_recording_icon();

    shell::TraySettings settings;
    // Copied, not moved: the state keeps its own idle image for the return from the recording
    // look.
    settings.image = state->idle_icon;
    settings.tooltip = std::string(TRAY_TOOLTIP_IDLE);
    settings.menu = tray_menu_entries();
    settings.menu_on_left_click = true;
    settings.on_menu_event = on_tray_menu_event;
    settings.on_icon_event = on_tray_icon_event;
    Result<std::shared_ptr<shell::TrayIcon>> tray = shell::create_tray_icon(std::move(settings));
    // Leaving here means no TrayState is registered, and setup_app passes the error on.
    if (!tray) {
        return Error{tray.error()};
    }
    // The icon goes in before the state is registered, because set_tray_recording uses the icon of
    // whatever state it finds.
    state->tray = std::move(*tray);
    shell::manage(std::move(state));
    return {};
}

void on_tray_menu_event(std::string_view id) {
    if (id == kTrayShowId) {
        toggle_main_window();
    } else if (id == kTrayCopyLastId) {
        copy_last_from_tray();
    } else if (id == kTrayPasteLastId) {
        paste_pending();
    } else if (id == kTrayPlayId) {
        commands::enter_toy_mode();
    } else if (id == kTrayCheckUpdateId) {
        check_for_update_from_tray();
    } else if (id == kTrayQuitId) {
        quit_from_tray();
    }
}

void on_tray_icon_event(const shell::TrayIconEvent& event) {
    // Press and release arrive as separate events. Acting on both would toggle the window twice in
    // one click and leave it as it was.
    if (event.button == shell::TrayButton::Left && event.state == shell::TrayButtonState::Up) {
        toggle_main_window();
    }
}

void toggle_main_window() {
    if (!shell::window_exists(shell::kMainLabel)) {
        return;
    }
    // A failed query counts as hidden, so the window is shown rather than left out of reach.
    const Result<bool> visible = shell::is_visible(shell::kMainLabel);
    if (visible && *visible) {
        (void)shell::hide(shell::kMainLabel);
        return;
    }
    (void)shell::show(shell::kMainLabel);
    (void)shell::set_focus(shell::kMainLabel);
}

void set_tray_recording(bool recording) {
    // The hotkey receiver calls this at every chord; a busy main thread must
    // not hold back the start of the recording.
    shell::post_to_main([recording] {
        // Looked up when the queued task runs, not when it is posted; without a registered state
        // the change is dropped.
        const std::shared_ptr<TrayState> state = shell::try_state<TrayState>();
        if (!state) {
            return;
        }
        (void)shell::set_tray_image(state->tray, recording ? state->recording_icon : state->idle_icon);
        (void)shell::set_tray_tooltip(state->tray, recording ? TRAY_TOOLTIP_RECORDING : TRAY_TOOLTIP_IDLE);
    });
}

void copy_last_from_tray() {
    // Read before the thread starts, so a dictation that ends meanwhile does not change what is
    // copied.
    std::optional<std::string> text = last_transcription();
    if (!text) {
        LOG_INFO(logging::kLib, "Copiar (bandeja): nenhuma transcrição pendente");
        return;
    }
    // Taking the clipboard can wait on another program; the menu runs on the
    // main thread.
    spawn_thread("", [text = std::move(*text)] {
        if (Result<void> written = clipboard_write_text(text); written) {
            LOG_INFO(logging::kLib, "Copiado via bandeja ✓");
        } else {
            LOG_ERROR(logging::kLib, "Falha ao copiar via bandeja: {}", written.error());
        }
    });
}

void paste_pending() {
    std::optional<std::string> text = last_transcription();
    if (!text) {
        return;
    }
    // The closure owns the string, so the reference the worker receives stays valid until it
    // returns.
    spawn_thread("", [text = std::move(*text)] { paste_pending_worker(text); });
}

void paste_pending_worker(const std::string& text) {
    if (Result<void> pasted = paste_via_clipboard(text); !pasted) {
        LOG_ERROR(logging::kCommands, "paste_pending falhou: {}", pasted.error());
    }
}

}  // namespace murmo
