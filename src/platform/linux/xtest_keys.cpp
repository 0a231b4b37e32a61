// Simulated keys through the X server's XTest extension, over one
// connection that the key simulation keeps for the life of the process:
// opening a connection and reading the keyboard map through it cost more
// than the rest of a paste. One sequence uses it at a time. Its copy of the
// keyboard map is read again once the server has told of a change (a layout
// switch that loads another map, a remap): a sequence looks at the map only
// after a round trip of its own, by which a change made before the sequence
// began has been told of. The active group, which a switch between the
// layouts of one map changes, is asked of the server at each click.
//
// Key codes are checked against the server's range before they are sent: an
// out-of-range code is the one error XTest can raise, and it would come back
// only as an error the quiet connection drops, after the call had reported
// success.
//
// Letting go of the user's modifiers for a Ctrl+V, and pressing them again
// afterwards, goes through the server's test device, while the user's own
// keys may come from a real keyboard. The server keeps each device's keys
// apart and the desktop's state is the last event of any of them: a key the
// test device pressed again and the keyboard then let go of stays down in
// the test device, which then takes our next press of it for a repeat and
// drops it (a Ctrl+V would type "v"). So a modifier press always goes out
// after a release of that key.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "platform/keys.h"

// After our headers: Xlib's macros (Success, None, True) would break them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_errors.h"

namespace murmo {

struct KeyTransition {
    KeyCode keycode = 0;
    bool down = false;
    bool operator==(const KeyTransition&) const = default;
};

// The keyboard map as read over the link; a sequence that looks at it keeps
// it alive though a change to the map has dropped it from the link meanwhile.
using KeyboardMap = std::shared_ptr<XkbDescRec>;

// The connection the simulators share, and what is learnt once over it.
struct KeyboardLink {
    std::mutex sequence;  // held by the simulator that uses the connection
    Display* display = nullptr;
    int xkb_event = -1;  // the first XKB event, -1 without XKB
    int xi_opcode = -1;  // -1: the server offers no XInput 2
    // The keyboard map as last read; null when it must be read again.
    KeyboardMap map;
};

// One sequence's hold on the link.
struct SimulatorConnection {
    std::unique_lock<std::mutex> hold;
    Display* display = nullptr;
    std::string unavailable;  // why nothing can be sent, when display is null

    // While the user's modifiers are let go of, every raw key event of the
    // desktop is read here, to know which of them the user still holds.
    bool watching = false;
    // Whether the sequence has made a round trip yet: the events that tell of
    // a change to the map made before it have come only after one.
    bool round_trip_made = false;
    // Our own events not yet seen among the raw events.
    std::vector<KeyTransition> own_unseen;
    // The user's keys we let go of, in that order.
    std::vector<KeyCode> let_go_for_user;
    // Those the user pressed or let go of since: no longer ours to restore.
    std::bitset<kKeyCodeCount> touched_by_user;
    std::bitset<kKeyCodeCount> down_by_user;  // the user's last event of a key was a press
};

namespace {

// Records of this layer go under a target of their own, apart from the
// program's module targets.
constexpr std::string_view kKeysLogTarget = "murmo_platform::keys";

constexpr int kFirstLevel = 0;
// Raw key events of every device came with this version.
constexpr int kXInputMajor = 2;
constexpr int kXInputMinor = 0;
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

// Never destroyed: the connection stays open until the process ends.
KeyboardLink& link() {
    static auto* instance = new KeyboardLink;
    return *instance;
}

// Opens the link's connection unless it is open; a failure is tried again
// at the next sequence. Why nothing can be sent, or empty.
std::string connect(KeyboardLink& keyboard) {
    if (keyboard.display != nullptr) {
        return {};
    }
    Display* display = x11::open_quiet_display();
    if (display == nullptr) {
        return "could not open the X display";
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == False) {
        x11::close_quiet_display(display);
        return "the X server does not offer the XTEST extension";
    }
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &keyboard.xkb_event, &error_base, &major, &minor) != False) {
        // Told of every change to the map, whoever makes it.
        constexpr unsigned kMapChanges = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(display, XkbUseCoreKbd, kMapChanges, kMapChanges);
    } else {
        keyboard.xkb_event = -1;
    }
    major = kXInputMajor;
    minor = kXInputMinor;
    if (XQueryExtension(display, "XInputExtension", &keyboard.xi_opcode, &event_base, &error_base) == False ||
        XIQueryVersion(display, &major, &minor) != Success) {
        keyboard.xi_opcode = -1;
    }
    keyboard.display = display;
    return {};
}

bool changes_the_map(const KeyboardLink& keyboard, const XEvent& event) {
    if (event.type == MappingNotify) {
        return event.xmapping.request != MappingPointer;
    }
    if (keyboard.xkb_event < 0 || event.type != keyboard.xkb_event) {
        return false;
    }
    const int kind = reinterpret_cast<const XkbEvent&>(event).any.xkb_type;
    return kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
}

// Reads the events come so far: a change to the keyboard map drops our copy,
// and while watching, the raw key events are sorted into ours and the user's.
void read_events(SimulatorConnection& connection) {
    KeyboardLink& keyboard = link();
    while (XPending(connection.display) > 0) {
        XEvent event;
        XNextEvent(connection.display, &event);
        if (changes_the_map(keyboard, event)) {
            keyboard.map = nullptr;
            continue;
        }
        if (event.type != GenericEvent || event.xcookie.extension != keyboard.xi_opcode ||
            !XGetEventData(connection.display, &event.xcookie)) {
            continue;
        }
        const bool raw_key =
            event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease;
        if (connection.watching && raw_key) {
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            const KeyTransition seen{static_cast<KeyCode>(raw->detail),
                                     event.xcookie.evtype == XI_RawKeyPress};
            const auto own = std::find(connection.own_unseen.begin(), connection.own_unseen.end(), seen);
            if (own != connection.own_unseen.end()) {
                connection.own_unseen.erase(own);
            } else if (raw->detail >= 0 && raw->detail < static_cast<int>(kKeyCodeCount)) {
                connection.touched_by_user.set(static_cast<std::size_t>(raw->detail));
                connection.down_by_user.set(static_cast<std::size_t>(raw->detail), seen.down);
            }
        }
        XFreeEventData(connection.display, &event.xcookie);
    }
}

// After a round trip: every event we sent before it has come by now, if the
// server made one at all.
void read_events_after_round_trip(SimulatorConnection& connection) {
    read_events(connection);
    connection.own_unseen.clear();
    connection.round_trip_made = true;
}

// The map as the server has it, as far as the events read so far tell; null
// when it cannot be read.
KeyboardMap current_map(SimulatorConnection& connection) {
    if (connection.round_trip_made) {
        read_events(connection);
    } else {
        XSync(connection.display, False);
        read_events_after_round_trip(connection);
    }
    KeyboardLink& keyboard = link();
    if (!keyboard.map) {
        XkbDescPtr read = XkbGetMap(connection.display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (read != nullptr) {
            keyboard.map = KeyboardMap(read, [](XkbDescPtr map) { XkbFreeKeyboard(map, 0, True); });
        }
    }
    return keyboard.map;
}

struct KeyRange {
    int first = 0;
    int last = 0;
};

// The codes XTest takes: those of the keyboard's map.
KeyRange key_range(const SimulatorConnection& connection, const KeyboardMap& map) {
    KeyRange range;
    if (map) {
        range = {map->min_key_code, map->max_key_code};
    } else {
        XDisplayKeycodes(connection.display, &range.first, &range.last);
    }
    return range;
}

bool is_modifier(KeySym keysym) {
    return std::find(kModifierKeysyms.begin(), kModifierKeysyms.end(), keysym) != kModifierKeysyms.end();
}

// By the key's symbol on the first level of its first group.
bool is_modifier_key(const KeyboardMap& map, KeyCode keycode) {
    if (!map || keycode < map->min_key_code || keycode > map->max_key_code ||
        XkbKeyNumGroups(map.get(), keycode) == 0) {
        return false;
    }
    return is_modifier(XkbKeySymEntry(map.get(), keycode, kFirstLevel, 0));
}

std::array<char, kKeymapBytes> keys_down_now(SimulatorConnection& connection) {
    std::array<char, kKeymapBytes> down{};
    XQueryKeymap(connection.display, down.data());
    read_events_after_round_trip(connection);
    return down;
}

bool is_down_in(const std::array<char, kKeymapBytes>& down, int keycode) {
    const auto byte = static_cast<unsigned char>(down[static_cast<std::size_t>(keycode) / kBitsPerByte]);
    return (byte & (1U << (static_cast<unsigned>(keycode) % kBitsPerByte))) != 0;
}

Result<void> send_one(SimulatorConnection& connection, KeyCode keycode, bool down) {
    mark_simulated_key(keycode, down);
    if (XTestFakeKeyEvent(connection.display, keycode, down ? True : False, CurrentTime) == 0) {
        (void)take_simulated_key(keycode, down);
        return simulate_failed("the X server did not take the key event");
    }
    if (connection.watching) {
        connection.own_unseen.push_back({keycode, down});
    }
    // A round trip: the server has generated the event when we return.
    XSync(connection.display, False);
    read_events_after_round_trip(connection);
    return {};
}

Result<void> send_key(SimulatorConnection& connection, KeyCode keycode, bool down) {
    if (connection.display == nullptr) {
        return simulate_failed(connection.unavailable);
    }
    const KeyboardMap map = current_map(connection);
    const KeyRange range = key_range(connection, map);
    if (keycode < range.first || keycode > range.last) {
        return mapping_failed(fmt::format("key code {} is outside the server's range {}..{}", keycode,
                                          range.first, range.last));
    }
    if (down && is_modifier_key(map, keycode) && !is_down_in(keys_down_now(connection), keycode)) {
        (void)send_one(connection, keycode, false);
    }
    return send_one(connection, keycode, down);
}

void select_raw_keys(Display* display, bool wanted) {
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    if (wanted) {
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

// From here on every raw key event of the desktop is read along.
void watch_raw_keys(SimulatorConnection& connection) {
    if (link().xi_opcode < 0 || connection.watching) {
        return;
    }
    select_raw_keys(connection.display, true);
    connection.watching = true;
}

// The connection outlives the sequence: the desktop's keys are no longer
// sent to it, and those already on their way are read and dropped now, so
// that the next sequence never takes them for the user's.
void stop_watching_raw_keys(SimulatorConnection& connection) {
    if (!connection.watching) {
        return;
    }
    select_raw_keys(connection.display, false);
    connection.watching = false;
    XSync(connection.display, False);
    read_events_after_round_trip(connection);
}

// The keys let go of for the user that the user still holds go down again.
// A release of the user's that crosses our press would leave the key down
// with nobody holding it: such a key is let go of once more.
void press_again_what_the_user_holds(SimulatorConnection& connection) {
    if (connection.let_go_for_user.empty()) {
        return;
    }
    XSync(connection.display, False);
    read_events_after_round_trip(connection);
    std::vector<KeyCode> pressed;
    for (const KeyCode keycode : connection.let_go_for_user) {
        if (!connection.touched_by_user[keycode] && send_key(connection, keycode, true)) {
            pressed.push_back(keycode);
        }
    }
    for (const KeyCode keycode : pressed) {
        if (connection.touched_by_user[keycode] && !connection.down_by_user[keycode]) {
            (void)send_key(connection, keycode, false);
        }
    }
    connection.let_go_for_user.clear();
}

// The first key with `keysym` anywhere on it, looking at every key's first
// symbol before any key's second, as the core protocol's lookup does.
KeyCode keycode_with(const XkbDescRec& map, KeySym keysym) {
    auto* keyboard = const_cast<XkbDescPtr>(&map);  // the macros take no const
    for (int column = 0;; ++column) {
        bool more = false;
        for (int keycode = map.min_key_code; keycode <= map.max_key_code; ++keycode) {
            if (column < XkbKeyNumSyms(keyboard, keycode)) {
                more = true;
                if (XkbKeySym(keyboard, keycode, column) == keysym) {
                    return static_cast<KeyCode>(keycode);
                }
            }
        }
        if (!more) {
            return 0;
        }
    }
}

Result<KeyCode> keycode_of(SimulatorConnection& connection, NamedKey key) {
    if (connection.display == nullptr) {
        return simulate_failed(connection.unavailable);
    }
    const KeyboardMap map = current_map(connection);
    if (!map) {
        return mapping_failed("the keyboard map could not be read");
    }
    const KeyCode keycode = keycode_with(*map, keysym_of(key));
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
    read_events_after_round_trip(connection);
    // A change to the map made before the state was read has been told of.
    const KeyboardMap map = current_map(connection);
    if (!map) {
        return mapping_failed("the keyboard map could not be read");
    }
    for (int keycode = map->min_key_code; keycode <= map->max_key_code; ++keycode) {
        const int groups = XkbKeyNumGroups(map.get(), keycode);
        if (groups == 0) {
            continue;
        }
        // A group beyond the key's own wraps round, as the server does by default.
        const int group = state.group % groups;
        if (XkbKeySymEntry(map.get(), keycode, kFirstLevel, group) == keysym) {
            return static_cast<KeyCode>(keycode);
        }
    }
    return invalid_input(
        fmt::format("no key types {} unshifted in the current keyboard layout", code_point_name(character)));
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

KeySimulator::KeySimulator() : connection_(std::make_unique<SimulatorConnection>()) {
    KeyboardLink& keyboard = link();
    connection_->hold = std::unique_lock(keyboard.sequence);
    connection_->unavailable = connect(keyboard);
    connection_->display = keyboard.display;
}

KeySimulator::~KeySimulator() {
    while (!held_.empty()) {
        const NamedKey key = held_.back();
        held_.pop_back();
        if (!send_named_key(*connection_, key, false)) {
            LOG_ERROR(kKeysLogTarget, "unable to release {}", key_name(key));
        }
    }
    if (connection_->display != nullptr) {
        press_again_what_the_user_holds(*connection_);
        stop_watching_raw_keys(*connection_);
    }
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
    // Watching starts before the look at the keys, so no release of the
    // user's falls in between.
    watch_raw_keys(*connection_);
    const std::array<char, kKeymapBytes> down = keys_down_now(*connection_);
    std::vector<KeyCode> ours;
    for (const NamedKey key : held_) {
        if (Result<KeyCode> keycode = keycode_of(*connection_, key)) {
            ours.push_back(*keycode);
        }
    }
    // Kept for the whole look, even should a change to the map come in meanwhile.
    const KeyboardMap map = current_map(*connection_);
    const KeyRange range = key_range(*connection_, map);
    Result<void> outcome;
    for (int keycode = range.first; keycode <= range.last; ++keycode) {
        const auto code = static_cast<KeyCode>(keycode);
        if (!is_down_in(down, keycode) || std::find(ours.begin(), ours.end(), code) != ours.end() ||
            !is_modifier_key(map, code)) {
            continue;
        }
        if (Result<void> released = send_key(*connection_, code, false); !released) {
            if (outcome) {
                outcome = released;
            }
        } else if (std::find(connection_->let_go_for_user.begin(), connection_->let_go_for_user.end(),
                             code) == connection_->let_go_for_user.end()) {
            connection_->let_go_for_user.push_back(code);
        }
    }
    return outcome;
}

}  // namespace murmo
