#pragma once
// The notification-area icon: an image, a tooltip, a menu of plain entries,
// and the mouse events on the icon. No GTK type crosses this header.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/context.h"
#include "shell/shell.h"

namespace murmo::shell {

struct TrayMenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;     // handed to the menu handler; empty for a separator
    std::string label;  // shown as written: no mnemonics, no accelerator
    bool enabled = true;
};

enum class TrayButton { Left, Middle, Right, Other };
enum class TrayButtonState { Down, Up };

struct TrayIconEvent {
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Down;
    PhysicalPosition position;  // of the pointer, on the desktop
};

struct TraySettings {
    RgbaImage image;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    // The menu opens on a left click too, once the icon handler has seen the
    // button's release; a right click always opens it.
    bool menu_on_left_click = true;
    // Both run on the main thread.
    std::function<void(std::string_view id)> on_menu_event;
    std::function<void(const TrayIconEvent& event)> on_icon_event;
};

struct TrayIcon;  // lives on the main thread for the rest of the process

// Main thread only. Fails when the image is not width × height RGBA pixels.
Result<std::shared_ptr<TrayIcon>> create_tray_icon(TraySettings settings);

// Callable from any thread: each runs on the main thread and returns once it
// has been applied there.
Result<void> set_tray_image(const std::shared_ptr<TrayIcon>& tray, const RgbaImage& image);
Result<void> set_tray_tooltip(const std::shared_ptr<TrayIcon>& tray, std::string_view tooltip);

// Takes every tray icon out of the notification area (closing its menu) or
// puts it back. Any thread: runs on the main thread and returns once done.
void set_tray_icons_visible(bool visible);

// What the icon holds now, read back from the toolkit's own objects: for
// tests and diagnostics.
struct TrayDescription {
    RgbaImage image;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool embedded = false;  // shown by a notification-area host
};
TrayDescription describe_tray_icon(const std::shared_ptr<TrayIcon>& tray);

}  // namespace murmo::shell
