// Simulated keys through the X server's XTest extension. Each simulator opens
// its own connection, so that the keyboard map it reads is the one in force
// now (a connection that lives on would keep a stale copy after a layout
// switch unless it read its events), and closes it when it is let go of.
//
// Key codes are checked against the server's range before they are sent: an
// out-of-range code is the one error XTest can raise, and it would come back
// only as an error the quiet connection drops, after the call had reported
// success.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "logging/logging.h"
#include "platform/keys.h"

// After our headers: Xlib's macros (Success, None, True) would break them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_errors.h"

namespace murmo {

struct SimulatorConnection {
    Display* display = nullptr;
    int min_keycode = 0;
    int max_keycode = 0;
    std::string unavailable;  // why nothing can be sent, when display is null
};

namespace {

// Records of this layer go under a target of their own, apart from the
// program's module targets.
constexpr std::string_view kKeysLogTarget = "murmo_platform::keys";

constexpr int kFirstLevel = 0;
constexpr std::size_t kKeymapBytes = 32;
constexpr unsigned kBitsPerByte = 8;

// Keys whose being held changes what a simulated key types.
constexpr std::array kModifierKeysyms = {
    XK_Shift_L, XK_Shift_R, XK_Control_L,        XK_Control_R,        XK_Alt_L,
    XK_Alt_R,   XK_Meta_L,  XK_Meta_R,           XK_Super_L,          XK_Super_R,
    XK_Hyper_L, XK_Hyper_R, XK_ISO_Level3_Shift, XK_ISO_Level5_Shift, XK_Mode_switch,
};

// Unicode text keysyms: Latin-1 keeps its code point, the rest is offset.
constexpr uint32_t kUnicodeKeysymOffset = 0x01000000;
constexpr char32_t kLatin1PrintableFirst = 0x20;
constexpr char32_t kAsciiPrintableLast = 0x7E;
constexpr char32_t kLatin1UpperFirst = 0xA0;
constexpr char32_t kLatin1Last = 0xFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kUnicodeLast = 0x10FFFF;

std::string wrapped(std::string_view kind, std::string_view detail) {
    return fmt::format("{}: ({})", kind, detail);
}

Error simulate_failed(std::string_view detail) {
    LOG_ERROR(kKeysLogTarget, "{}", detail);
    return Error{wrapped(kSimulateFailed, detail)};
}

Error invalid_input(std::string_view detail) {
    return Error{wrapped(kInvalidInput, detail)};
}

Error mapping_failed(std::string_view detail) {
    return Error{wrapped(kKeycodeMapping, detail)};
}

std::string code_point_name(char32_t character) {
    return fmt::format("U+{:04X}", static_cast<uint32_t>(character));
}

std::optional<KeySym> keysym_of(char32_t character) {
    if ((character >= kLatin1PrintableFirst && character <= kAsciiPrintableLast) ||
        (character >= kLatin1UpperFirst && character <= kLatin1Last)) {
        return static_cast<KeySym>(character);
    }
    if (character > kLatin1Last && character <= kUnicodeLast &&
        (character < kSurrogateFirst || character > kSurrogateLast)) {
        return static_cast<KeySym>(kUnicodeKeysymOffset | static_cast<uint32_t>(character));
    }
    return std::nullopt;
}

KeySym keysym_of(NamedKey key) {
    switch (key) {
        case NamedKey::Alt:
            return XK_Alt_L;
        case NamedKey::Control:
            return XK_Control_L;
    }
    return NoSymbol;
}

std::unique_ptr<SimulatorConnection> open_connection() {
    auto connection = std::make_unique<SimulatorConnection>();
    Display* display = x11::open_quiet_display();
    if (display == nullptr) {
        connection->unavailable = "could not open the X display";
        return connection;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == False) {
        x11::close_quiet_display(display);
        connection->unavailable = "the X server does not offer the XTEST extension";
        return connection;
    }
    XDisplayKeycodes(display, &connection->min_keycode, &connection->max_keycode);
    connection->display = display;
    return connection;
}

bool in_range(const SimulatorConnection& connection, int keycode) {
    return keycode >= connection.min_keycode && keycode <= connection.max_keycode;
}

Result<void> send_key(SimulatorConnection& connection, KeyCode keycode, bool down) {
    if (connection.display == nullptr) {
        return simulate_failed(connection.unavailable);
    }
    if (!in_range(connection, keycode)) {
        return mapping_failed(fmt::format("key code {} is outside the server's range {}..{}", keycode,
                                          connection.min_keycode, connection.max_keycode));
    }
    mark_simulated_key(keycode, down);
    if (XTestFakeKeyEvent(connection.display, keycode, down ? True : False, CurrentTime) == 0) {
        (void)take_simulated_key(keycode, down);
        return simulate_failed("the X server did not take the key event");
    }
    // A round trip: the server has generated the event when we return.
    XSync(connection.display, False);
    return {};
}

Result<KeyCode> keycode_of(SimulatorConnection& connection, NamedKey key) {
    if (connection.display == nullptr) {
        return simulate_failed(connection.unavailable);
    }
    const KeyCode keycode = XKeysymToKeycode(connection.display, keysym_of(key));
    if (keycode == 0) {
        return invalid_input(fmt::format("no key for {} in the current keyboard layout", key_name(key)));
    }
    return keycode;
}

Result<void> send_named_key(SimulatorConnection& connection, NamedKey key, bool down) {
    Result<KeyCode> keycode = keycode_of(connection, key);
    if (!keycode) {
        return Error{keycode.error()};
    }
    return send_key(connection, *keycode, down);
}

// The key whose first level in the active group is `keysym`.
Result<KeyCode> keycode_typing(SimulatorConnection& connection, KeySym keysym, char32_t character) {
    XkbStateRec state{};
    if (XkbGetState(connection.display, XkbUseCoreKbd, &state) != Success) {
        return mapping_failed("the keyboard state could not be read");
    }
    XkbDescPtr keyboard = XkbGetMap(connection.display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr) {
        return mapping_failed("the keyboard map could not be read");
    }
    std::optional<KeyCode> found;
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code && !found; ++keycode) {
        const int groups = XkbKeyNumGroups(keyboard, keycode);
        if (groups == 0) {
            continue;
        }
        // A group beyond the key's own wraps round, as the server does by default.
        const int group = state.group % groups;
        if (XkbKeySymEntry(keyboard, keycode, kFirstLevel, group) == keysym) {
            found = static_cast<KeyCode>(keycode);
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    if (!found) {
        return invalid_input(fmt::format("no key types {} unshifted in the current keyboard layout",
                                         code_point_name(character)));
    }
    return *found;
}

bool is_modifier(KeySym keysym) {
    return std::find(kModifierKeysyms.begin(), kModifierKeysyms.end(), keysym) != kModifierKeysyms.end();
}

}  // namespace

std::string_view key_name(NamedKey key) {
    switch (key) {
        case NamedKey::Alt:
            return "Alt";
        case NamedKey::Control:
            return "Control";
    }
    return "?";
}

KeySimulator::KeySimulator() : connection_(open_connection()) {}

KeySimulator::~KeySimulator() {
    while (!held_.empty()) {
        const NamedKey key = held_.back();
        held_.pop_back();
        if (!send_named_key(*connection_, key, false)) {
            LOG_ERROR(kKeysLogTarget, "unable to release {}", key_name(key));
        }
    }
    x11::close_quiet_display(connection_->display);
}

Result<void> KeySimulator::key_press(NamedKey key) {
    if (Result<void> sent = send_named_key(*connection_, key, true); !sent) {
        return sent;
    }
    held_.push_back(key);
    return {};
}

Result<void> KeySimulator::key_release(NamedKey key) {
    if (Result<void> sent = send_named_key(*connection_, key, false); !sent) {
        return sent;
    }
    if (auto at = std::find(held_.begin(), held_.end(), key); at != held_.end()) {
        held_.erase(at);
    }
    return {};
}

Result<void> KeySimulator::key_click_char(char32_t character) {
    if (connection_->display == nullptr) {
        return simulate_failed(connection_->unavailable);
    }
    const std::optional<KeySym> keysym = keysym_of(character);
    if (!keysym) {
        return invalid_input(fmt::format("the character {} has no key symbol", code_point_name(character)));
    }
    Result<KeyCode> keycode = keycode_typing(*connection_, *keysym, character);
    if (!keycode) {
        return Error{keycode.error()};
    }
    if (Result<void> pressed = send_key(*connection_, *keycode, true); !pressed) {
        return pressed;
    }
    return send_key(*connection_, *keycode, false);
}

Result<void> KeySimulator::release_held_modifiers() {
    if (connection_->display == nullptr) {
        return simulate_failed(connection_->unavailable);
    }
    std::array<char, kKeymapBytes> down{};
    XQueryKeymap(connection_->display, down.data());
    std::vector<KeyCode> ours;
    for (const NamedKey key : held_) {
        if (Result<KeyCode> keycode = keycode_of(*connection_, key)) {
            ours.push_back(*keycode);
        }
    }
    Result<void> outcome;
    for (int keycode = connection_->min_keycode; keycode <= connection_->max_keycode; ++keycode) {
        const auto byte = static_cast<unsigned char>(down[static_cast<std::size_t>(keycode) / kBitsPerByte]);
        const bool is_down = (byte & (1U << (static_cast<unsigned>(keycode) % kBitsPerByte))) != 0;
        const auto code = static_cast<KeyCode>(keycode);
        if (!is_down || std::find(ours.begin(), ours.end(), code) != ours.end()) {
            continue;
        }
        if (!is_modifier(XkbKeycodeToKeysym(connection_->display, code, 0, kFirstLevel))) {
            continue;
        }
        if (Result<void> released = send_key(*connection_, code, false); !released && outcome) {
            outcome = released;
        }
    }
    return outcome;
}

}  // namespace murmo
