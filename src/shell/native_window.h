#pragma once
// The toolkit's own objects behind a window, for code that must look past
// the shell's operations: what the X server and the window manager hold of
// a window, what its page's scripts see. Only what includes this header
// sees GTK and WebKit types. Main thread only, like every GTK call.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace murmo::shell {

struct NativeWindow {
    GtkWidget* window = nullptr;  // the toplevel
    WebKitWebView* view = nullptr;
};

// Both null when no window has this label.
NativeWindow native_window(std::string_view label);

// What the window manager made of `window`, whatever the toolkit believes;
// only meaningful for a window the program shows.
struct WindowManagerHold {
    bool iconic = false;     // WM_STATE Iconic or _NET_WM_STATE_HIDDEN
    bool unmapped = false;   // not on screen, whatever WM_STATE says
    bool elsewhere = false;  // out of sight as kept on a workspace other than the one shown
};
WindowManagerHold window_manager_hold(GtkWidget* window);

}  // namespace murmo::shell
