#pragma once
// The desktop's windows as the focus code needs them: which one is active,
// who owns it, what it is called, where the keyboard focus sits, and giving
// a window the focus back. Also the accessibility service's view of the
// focused element, which decides whether it takes typed text.
//
// Every call is safe on any thread: each thread talks to the display over a
// connection of its own. Failures give the "none" values told below; a
// window that vanished meanwhile is not an error.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace murmo {

using WindowHandle = unsigned long;  // an X window id; 0 is none

// The window the window manager calls active; 0 when none is or there is
// no display.
WindowHandle active_window();

// The id of the process that owns the window; 0 when it cannot be told.
uint32_t window_pid(WindowHandle window);

// The window's title as the window stores it (UTF-8 as a rule, but not
// checked); empty when it has none.
std::string window_title(WindowHandle window);

// Where the keyboard focus is. `focus` is the application window that holds
// it (0 when nothing does); X11 has no system caret, so nothing here tells
// whether that window edits text.
struct FocusInfo {
    WindowHandle active = 0;
    WindowHandle focus = 0;
};
// Fails only when the display cannot be reached.
Result<FocusInfo> query_focus_info();

// The display that query_focus_info talks to, for the log.
std::string display_name();

// Asks the window manager to activate the window and falls back to setting
// the input focus when it does not. True when the window is active or holds
// the focus afterwards.
bool activate_window(WindowHandle window);

// Whether the pointer's left button is held now, wherever the pointer is;
// this holds also while another client has grabbed the pointer (the window
// manager moving a window). False when the display cannot be reached.
bool left_button_held();

// ---- the accessibility service ------------------------------------------------

// The kinds of element the text-field test tells apart, after the control
// types of UI automation; the layer maps its own roles onto them.
enum class ControlType : uint8_t {
    Other,  // none of these: the element's interfaces decide
    Button,
    Hyperlink,
    Image,
    ListItem,
    List,
    MenuItem,
    TabItem,
    TreeItem,
    Pane,
    ComboBox,
    Edit,
    Window,
    Text,
    Document,
};

// The element's states that matter to the text-field test.
struct ElementStates {
    bool editable = false;
    bool read_only = false;
    bool focusable = false;
};

// What the accessibility service tells about one element.
struct AccessibleFacts {
    ControlType control_type = ControlType::Other;
    std::optional<ElementStates> states;  // none when unreadable
    bool editable_text = false;           // has an editable-text interface
    bool text = false;                    // has a text interface
    bool value = false;                   // has a value interface
};

// Starts following the accessibility service's focus events, once per
// process, on a thread of its own; returns at once. focused_accessible
// knows only of the focus changes seen since.
void start_following_focus();

// True once the focus events are being received (the accessibility bus
// reached and the listeners registered), until that bus goes away.
bool following_focus();

// The element holding the keyboard focus inside the application whose
// process is `pid`, as its last focus event named it and as it describes
// itself now; none when the service gives no answer (no bus, no focus event
// of that application seen yet, the element no longer focused, no answer
// within a few hundred milliseconds).
std::optional<AccessibleFacts> focused_accessible(uint32_t pid);

}  // namespace murmo
