#pragma once
// The tray icon: how Murmo is reached while its main window is hidden. Its
// two looks (idle, recording), its menu and what each entry does.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/tray.h"

namespace murmo {

inline constexpr std::string_view TRAY_TOOLTIP_IDLE =
    "Murmo — Ditado por voz\nCtrl+Shift para gravar\n2 toques rápidos = mãos-livres";
inline constexpr std::string_view TRAY_TOOLTIP_RECORDING = "Murmo — Gravando…";

// The recording look: an opaque red square.
inline constexpr uint32_t kRecordingIconSide = 32;
inline constexpr std::array<uint8_t, 4> kRecordingIconPixel = {0xDC, 0x26, 0x26, 0xFF};

// The menu entries' ids, as the menu handler receives them.
inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayCopyLastId = "copy_last";
inline constexpr std::string_view kTrayPasteLastId = "paste_last";
inline constexpr std::string_view kTrayPlayId = "play";
inline constexpr std::string_view kTrayCheckUpdateId = "check_update";
inline constexpr std::string_view kTrayQuitId = "quit";

// Registered with the shell once the icon exists; never replaced.
struct TrayState {
    std::shared_ptr<shell::TrayIcon> tray;
    shell::RgbaImage idle_icon;  // a copy of the default window icon
    shell::RgbaImage recording_icon;
};

shell::RgbaImage make_recording_icon();

// The menu, top to bottom: six entries and a separator before "Sair".
std::vector<shell::TrayMenuEntry> tray_menu_entries();

// Builds the icon with its menu and handlers (main thread) and registers
// TrayState. Fails when the icon or its menu cannot be created.
Result<void> create_tray();

// Main thread: the chosen entry's id; an unknown id does nothing.
void on_tray_menu_event(std::string_view id);
// Main thread: every mouse event on the icon; the left button's release
// toggles "main".
void on_tray_icon_event(const shell::TrayIconEvent& event);

// Hides "main" when it is visible (minimized counts), else shows and focuses
// it. Errors are ignored.
void toggle_main_window();

// Switches the icon and its tooltip between the recording and idle looks.
// Any thread: the change is queued to the main thread behind everything
// queued before it (events included) and the call returns at once.
void set_tray_recording(bool recording);

// Puts the last transcription on the clipboard from a thread of its own,
// with a log line either way.
void copy_last_from_tray();

// Pastes the last transcription on a thread of its own; nothing at all when
// there is none.
void paste_pending();
void paste_pending_worker(const std::string& text);

}  // namespace murmo
