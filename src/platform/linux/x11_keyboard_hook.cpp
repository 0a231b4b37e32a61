// The desktop's keys through XInput 2 raw events on the root window: they
// reach us whichever window has the focus and whatever grab is active, with
// the server's own time stamps. Raw events never repeat, and a modifier's
// release can arrive twice.
//
// X cannot hold an event back the way a low-level hook can, so the chord's
// Shift press is kept from the focused application by a passive grab of
// Shift with Ctrl held: the press comes to us instead, and the grab is let
// go of at once, so every other key of the chord's time (and Shift's
// release) still goes where it belongs. The grab freezes the keyboard until
// then: a key typed right after the Shift (a quick Ctrl+Shift+Left) waits in
// the server and then goes to the focused window, where an unfrozen grab
// would hand it to us and lose it. The grab sits on the focused window
// itself and follows the focus: a grab that activates on any other window
// tells the focused one it lost the focus (FocusOut, mode Grab) and gained
// it back, which closes completion popups and resets input methods'
// pre-edit text in the very window the dictation goes to.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <string_view>

#include "platform/keyboard_hook.h"
#include "platform/keys.h"
#include "platform/linux/x11_errors.h"

namespace murmo {
namespace {

constexpr int kXiMajor = 2;
constexpr int kXiMinor = 0;

struct HookDisplay {
    Display* display = nullptr;
    Window root = 0;
    int xi_opcode = 0;
    std::array<DesktopKey, kKeyCodeCount> key_of_keycode{};
    // The keys the user holds: Murmo's own simulated keys (the paste lets
    // go of the user's keys and presses them again) leave it alone.
    std::bitset<kKeyCodeCount> held_by_user;
    // How many Ctrl and Alt keys the user holds, for telling typing with Alt
    // held (a system-key sequence) apart without scanning every key.
    int ctrl_keys_down = 0;
    int alt_keys_down = 0;
    // Where the chord's Shift is grabbed and whose focus changes we follow.
    Window grab_window = 0;
    // The server's test devices: what they send is simulated, and only
    // Murmo's own marked events count as injected.
    std::bitset<256> xtest_devices;
};

DesktopKey desktop_key_of_keysym(KeySym keysym) {
    switch (keysym) {
        case XK_Control_L:
            return DesktopKey::LeftControl;
        case XK_Control_R:
            return DesktopKey::RightControl;
        case XK_Shift_L:
            return DesktopKey::LeftShift;
        case XK_Shift_R:
            return DesktopKey::RightShift;
        case XK_Alt_L:
        case XK_Meta_L:
            return DesktopKey::LeftAlt;
        case XK_Alt_R:
        case XK_Meta_R:
            return DesktopKey::RightAlt;
        case XK_Escape:
            return DesktopKey::Escape;
        default:
            return DesktopKey::Other;
    }
}

bool is_control(DesktopKey key) {
    return key == DesktopKey::LeftControl || key == DesktopKey::RightControl;
}

bool is_alt(DesktopKey key) {
    return key == DesktopKey::LeftAlt || key == DesktopKey::RightAlt;
}

void read_keyboard_mapping(HookDisplay& hook) {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(hook.display, &min_keycode, &max_keycode);
    hook.key_of_keycode.fill(DesktopKey::Other);
    for (int keycode = min_keycode; keycode <= max_keycode && keycode < static_cast<int>(kKeyCodeCount);
         ++keycode) {
        const KeySym keysym = XkbKeycodeToKeysym(hook.display, static_cast<KeyCode>(keycode), 0, 0);
        hook.key_of_keycode[static_cast<std::size_t>(keycode)] = desktop_key_of_keysym(keysym);
    }
}

void find_xtest_devices(HookDisplay& hook) {
    hook.xtest_devices.reset();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(hook.display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        const std::string_view name = devices[i].name != nullptr ? devices[i].name : "";
        if (name.find("XTEST") != std::string_view::npos && devices[i].deviceid >= 0 &&
            devices[i].deviceid < static_cast<int>(hook.xtest_devices.size())) {
            hook.xtest_devices.set(static_cast<std::size_t>(devices[i].deviceid));
        }
    }
    XIFreeDeviceInfo(devices);
}

// Shift with Ctrl held, whatever else is held or locked (Alt, Num Lock, Caps
// Lock, the other Shift...), so the grab matches every chord press.
void grab_chord_shift_on(HookDisplay& hook, Window window) {
    constexpr std::array<unsigned, 7> kOtherModifiers = {ShiftMask, LockMask, Mod1Mask, Mod2Mask,
                                                         Mod3Mask,  Mod4Mask, Mod5Mask};
    // Only our own grabs and event selection go: errors (a window gone
    // meanwhile) are dropped by the quiet display.
    if (hook.grab_window != 0) {
        XUngrabKey(hook.display, AnyKey, AnyModifier, hook.grab_window);
        XSelectInput(hook.display, hook.grab_window, NoEventMask);
    }
    hook.grab_window = window;
    XSelectInput(hook.display, window, FocusChangeMask);
    for (const KeySym keysym : {XK_Shift_L, XK_Shift_R}) {
        const KeyCode keycode = XKeysymToKeycode(hook.display, keysym);
        if (keycode == 0) {
            continue;
        }
        for (unsigned subset = 0; subset < (1U << kOtherModifiers.size()); ++subset) {
            unsigned modifiers = ControlMask;
            for (std::size_t bit = 0; bit < kOtherModifiers.size(); ++bit) {
                if ((subset & (1U << bit)) != 0) {
                    modifiers |= kOtherModifiers[bit];
                }
            }
            XGrabKey(hook.display, keycode, modifiers, window, False, GrabModeAsync, GrabModeSync);
        }
    }
}

// Without a focus window (None, or the focus following the pointer) only
// the root is left to grab on.
Window focus_window(HookDisplay& hook) {
    Window focus = 0;
    int revert_to = 0;
    XGetInputFocus(hook.display, &focus, &revert_to);
    return focus > PointerRoot ? focus : hook.root;
}

// At every focus change of the window we follow, and again at every Ctrl
// press of the user's in case one was missed (a focus window destroyed outright), so that
// the grab is in place before the chord's Shift.
void follow_focus(HookDisplay& hook) {
    const Window focus = focus_window(hook);
    if (focus != hook.grab_window) {
        grab_chord_shift_on(hook, focus);
        XFlush(hook.display);
    }
}

Result<void> install(HookDisplay& hook) {
    hook.display = x11::open_quiet_display();
    if (hook.display == nullptr) {
        return make_error("no X display");
    }
    hook.root = DefaultRootWindow(hook.display);
    int first_event = 0;
    int first_error = 0;
    if (!XQueryExtension(hook.display, "XInputExtension", &hook.xi_opcode, &first_event, &first_error)) {
        return make_error("the X server has no XInput extension");
    }
    int major = kXiMajor;
    int minor = kXiMinor;
    if (XIQueryVersion(hook.display, &major, &minor) != Success) {
        return make_error("the X server has no XInput 2");
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XIEventMask raw_mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(hook.display, hook.root, &raw_mask, 1);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> hierarchy_bits{};
    XISetMask(hierarchy_bits.data(), XI_HierarchyChanged);
    XIEventMask hierarchy_mask{XIAllDevices, static_cast<int>(hierarchy_bits.size()), hierarchy_bits.data()};
    XISelectEvents(hook.display, hook.root, &hierarchy_mask, 1);
    read_keyboard_mapping(hook);
    find_xtest_devices(hook);
    grab_chord_shift_on(hook, focus_window(hook));
    XSync(hook.display, False);
    return {};
}

void on_raw_key(HookDisplay& hook, const XIRawEvent& raw, bool down, DesktopKeyHandler on_key) {
    if (raw.detail < 0 || raw.detail >= static_cast<int>(kKeyCodeCount)) {
        return;
    }
    const auto keycode = static_cast<std::size_t>(raw.detail);
    const bool from_test_device = raw.sourceid >= 0 &&
                                  raw.sourceid < static_cast<int>(hook.xtest_devices.size()) &&
                                  hook.xtest_devices[static_cast<std::size_t>(raw.sourceid)];
    // The mark is taken off whatever follows: one left behind would make a
    // later key of someone else's count as Murmo's.
    const bool ours = from_test_device && take_simulated_key(static_cast<uint32_t>(keycode), down);
    const DesktopKey desktop_key = hook.key_of_keycode[keycode];
    if (!ours) {
        const bool was_down = hook.held_by_user[keycode];
        if (!down && !was_down) {
            return;  // the second copy of a release
        }
        hook.held_by_user[keycode] = down;
        if (down != was_down) {
            const int change = down ? 1 : -1;
            if (is_control(desktop_key)) hook.ctrl_keys_down = std::max(0, hook.ctrl_keys_down + change);
            if (is_alt(desktop_key)) hook.alt_keys_down = std::max(0, hook.alt_keys_down + change);
        }
    }
    if (down && !ours && is_control(desktop_key)) {
        follow_focus(hook);
    }
    DesktopKeyEvent key;
    key.key = desktop_key;
    key.down = down;
    key.injected = ours;
    key.system = hook.alt_keys_down > 0 && hook.ctrl_keys_down == 0;
    key.time_ms = static_cast<uint32_t>(raw.time);
    on_key(key);
}

}  // namespace

Result<void> watch_desktop_keys(void (*on_installed)(), DesktopKeyHandler on_key) {
    HookDisplay hook;
    if (Result<void> installed = install(hook); !installed) {
        x11::close_quiet_display(hook.display);
        return installed;
    }
    on_installed();
    XEvent event;
    for (;;) {
        XNextEvent(hook.display, &event);
        if (event.type == KeyPress) {
            // Our grab took a chord's Shift: it stays with us, and the
            // keyboard goes back to the focused window at once, with the
            // keys that waited meanwhile.
            XUngrabKeyboard(hook.display, event.xkey.time);
            XFlush(hook.display);
            continue;
        }
        if (event.type == FocusIn || event.type == FocusOut) {
            follow_focus(hook);
            continue;
        }
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            read_keyboard_mapping(hook);
            grab_chord_shift_on(hook, hook.grab_window);
            continue;
        }
        if (event.type != GenericEvent || event.xcookie.extension != hook.xi_opcode ||
            !XGetEventData(hook.display, &event.xcookie)) {
            continue;
        }
        switch (event.xcookie.evtype) {
            case XI_RawKeyPress:
                on_raw_key(hook, *static_cast<XIRawEvent*>(event.xcookie.data), true, on_key);
                break;
            case XI_RawKeyRelease:
                on_raw_key(hook, *static_cast<XIRawEvent*>(event.xcookie.data), false, on_key);
                break;
            case XI_HierarchyChanged:
                find_xtest_devices(hook);
                break;
            default:
                break;
        }
        XFreeEventData(hook.display, &event.xcookie);
    }
}

}  // namespace murmo
