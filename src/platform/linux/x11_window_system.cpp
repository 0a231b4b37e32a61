#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/linux/x11_errors.h"
#include "platform/window_system.h"

namespace murmo {
namespace {

// A window manager answers an activation request within a few milliseconds;
// one that has not after this long is taken to have refused it.
constexpr std::chrono::milliseconds kActivationWait{150};
constexpr std::chrono::milliseconds kActivationPoll{5};
// Titles are cut for the log long before this; the bound only keeps a
// hostile property from costing memory.
constexpr long kTitleMaxLongs = 1024;
// Toolkits nest their focus windows a few levels deep at most.
constexpr int kMaxClimb = 32;
// _NET_ACTIVE_WINDOW's source indication for a pager-like tool: window
// managers honour it without focus-stealing checks.
constexpr long kSourcePager = 2;
constexpr int kXResMajorWithPids = 1;
constexpr int kXResMinorWithPids = 2;

enum AtomIndex : std::size_t {
    kNetActiveWindow,
    kNetWmPid,
    kNetWmName,
    kUtf8String,
    kWmState,
    kTimeProbe,
    kAtomCount,
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "WM_STATE", "_MURMO_TIME_PROBE",
};

// ---- one display connection per thread -----------------------------------------

struct ThreadDisplay {
    Display* display = nullptr;
    std::array<Atom, kAtomCount> atoms{};
    bool has_xres = false;
    Window time_window = 0;  // created on first need, never mapped
};

// A thread that ends leaves its connection here for the next one: each
// dictation runs on a thread of its own, and opening a connection costs more
// than the rest of its focus give-back. A spare holds no pending events
// (every probe of the time reads back the one event it caused).
constexpr std::size_t kMaxSpareDisplays = 4;

struct SpareDisplays {
    std::mutex lock;
    std::vector<ThreadDisplay> spares;
};

// Never destroyed: threads may end while the process exits.
SpareDisplays& spare_displays() {
    static auto* instance = new SpareDisplays;
    return *instance;
}

struct ThreadSlot {
    ThreadDisplay held;

    ThreadSlot() = default;
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    ~ThreadSlot() {
        if (held.display == nullptr) {
            return;
        }
        SpareDisplays& pool = spare_displays();
        {
            std::lock_guard guard(pool.lock);
            if (pool.spares.size() < kMaxSpareDisplays) {
                pool.spares.push_back(held);
                return;
            }
        }
        x11::close_quiet_display(held.display);
    }
};

// Windows of other programs close while we look at them: the connection
// drops the errors that follow.
thread_local ThreadSlot t_connection;

std::optional<ThreadDisplay> take_spare_display() {
    SpareDisplays& pool = spare_displays();
    std::lock_guard guard(pool.lock);
    if (pool.spares.empty()) {
        return std::nullopt;
    }
    ThreadDisplay spare = pool.spares.back();
    pool.spares.pop_back();
    return spare;
}

// This thread's connection; null when the display cannot be opened (tried
// again at the next call).
ThreadDisplay* connection() {
    ThreadDisplay& mine = t_connection.held;
    if (mine.display != nullptr) {
        return &mine;
    }
    if (std::optional<ThreadDisplay> spare = take_spare_display()) {
        mine = *spare;
        return &mine;
    }
    Display* display = x11::open_quiet_display();
    if (display == nullptr) {
        return nullptr;
    }
    mine.display = display;
    std::array<char*, kAtomCount> names{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        names[i] = const_cast<char*>(kAtomNames[i]);  // Xlib's prototype lacks const
    }
    XInternAtoms(display, names.data(), static_cast<int>(kAtomCount), False, mine.atoms.data());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    mine.has_xres =
        XResQueryExtension(display, &event_base, &error_base) != 0 &&
        XResQueryVersion(display, &major, &minor) != 0 &&
        (major > kXResMajorWithPids || (major == kXResMajorWithPids && minor >= kXResMinorWithPids));
    return &mine;
}

Window root_of(const ThreadDisplay& c) {
    return DefaultRootWindow(c.display);
}

struct XFreeDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};

// What the server holds of a property: its type (None when the window has
// no such property), the size of its items in bits, and the items.
struct PropertyReply {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// The first `max_longs` 32-bit units of a property; none when the request
// failed (the window is gone).
std::optional<PropertyReply> get_property(const ThreadDisplay& c, Window window, Atom property,
                                          long max_longs, Atom type) {
    PropertyReply reply;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(c.display, window, property, 0, max_longs, False, type, &reply.type,
                                          &reply.format, &reply.count, &remaining, &data);
    reply.data.reset(data);
    if (status != Success) {
        return std::nullopt;
    }
    return reply;
}

std::string_view bytes_of(const PropertyReply& reply) {
    return {reinterpret_cast<const char*>(reply.data.get()), reply.count};
}

// The raw bytes of a property of 8-bit items, or none when it is missing.
std::optional<std::string> read_bytes_property(const ThreadDisplay& c, Window window, Atom property,
                                               Atom type) {
    const std::optional<PropertyReply> reply = get_property(c, window, property, kTitleMaxLongs, type);
    if (!reply || !reply->data || reply->type == None || reply->format != 8) {
        return std::nullopt;
    }
    return std::string(bytes_of(*reply));
}

// The first item of a property of 32-bit items, or none.
std::optional<unsigned long> read_long_property(const ThreadDisplay& c, Window window, Atom property,
                                                Atom type) {
    const std::optional<PropertyReply> reply = get_property(c, window, property, 1, type);
    if (!reply || !reply->data || reply->type == None || reply->format != 32 || reply->count < 1) {
        return std::nullopt;
    }
    return *reinterpret_cast<const unsigned long*>(reply->data.get());  // Xlib hands 32-bit items as longs
}

bool has_property(const ThreadDisplay& c, Window window, Atom property) {
    const std::optional<PropertyReply> reply = get_property(c, window, property, 0, AnyPropertyType);
    return reply && reply->type != None;
}

bool window_exists(const ThreadDisplay& c, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(c.display, window, &attributes) != 0;
}

// Window managers may leave the property naming a window that has closed
// since; that counts as none, as when it is unset.
WindowHandle read_active_window(const ThreadDisplay& c) {
    const WindowHandle active =
        read_long_property(c, root_of(c), c.atoms[kNetActiveWindow], XA_WINDOW).value_or(0);
    return active != 0 && window_exists(c, active) ? active : 0;
}

uint32_t pid_from_xres(const ThreadDisplay& c, Window window) {
    // The server answers for any id its client once used, so a window that
    // is gone would still name the process that owned it.
    if (!c.has_xres || !window_exists(c, window)) {
        return 0;
    }
    XResClientIdSpec client_spec{};
    client_spec.client = window;
    client_spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(c.display, 1, &client_spec, &count, &values) != Success) {
        return 0;
    }
    uint32_t pid = 0;
    for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
            const pid_t found = XResGetClientPid(&values[i]);
            pid = found > 0 ? static_cast<uint32_t>(found) : 0;
        }
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

// Toolkits give the focus to a hidden child of their window (GTK does); the
// application window above it is the one carrying _NET_WM_PID or WM_STATE.
// Without such an ancestor the focus window itself is kept.
Window application_window_of(const ThreadDisplay& c, Window window) {
    Window current = window;
    for (int level = 0; level < kMaxClimb; ++level) {
        if (has_property(c, current, c.atoms[kNetWmPid]) || has_property(c, current, c.atoms[kWmState])) {
            return current;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(c.display, current, &root, &parent, &children, &count) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == None || parent == root) {
            break;
        }
        current = parent;
    }
    return window;
}

WindowHandle focused_application_window(const ThreadDisplay& c) {
    Window focus = None;
    int revert_to = 0;
    XGetInputFocus(c.display, &focus, &revert_to);
    if (focus == None || focus == PointerRoot || focus == root_of(c)) {
        return 0;
    }
    return application_window_of(c, focus);
}

// The server's time now: the time stamp of a change to a property of a
// window of ours, which the server reports back at once.
Time server_time(ThreadDisplay& c) {
    if (c.time_window == 0) {
        c.time_window = XCreateSimpleWindow(c.display, root_of(c), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(c.display, c.time_window, PropertyChangeMask);
    }
    XChangeProperty(c.display, c.time_window, c.atoms[kTimeProbe], XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(c.display, c.time_window, PropertyChangeMask, &event);
    return event.xproperty.time;
}

bool wait_for_activation(const ThreadDisplay& c, Window window) {
    const auto deadline = std::chrono::steady_clock::now() + kActivationWait;
    while (true) {
        if (read_active_window(c) == window) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kActivationPoll);
    }
}

}  // namespace

WindowHandle active_window() {
    ThreadDisplay* c = connection();
    return c == nullptr ? 0 : read_active_window(*c);
}

uint32_t window_pid(WindowHandle window) {
    ThreadDisplay* c = connection();
    if (c == nullptr || window == 0) {
        return 0;
    }
    if (const auto pid = read_long_property(*c, window, c->atoms[kNetWmPid], XA_CARDINAL); pid && *pid != 0) {
        return static_cast<uint32_t>(*pid);
    }
    return pid_from_xres(*c, window);
}

std::string window_title(WindowHandle window) {
    ThreadDisplay* c = connection();
    if (c == nullptr || window == 0) {
        return {};
    }
    if (auto name = read_bytes_property(*c, window, c->atoms[kNetWmName], c->atoms[kUtf8String])) {
        return std::move(*name);
    }
    // WM_NAME's encoding is its type: Latin-1 for STRING, UTF-8 for
    // UTF8_STRING; compound text is passed on as it stands.
    const std::optional<PropertyReply> reply =
        get_property(*c, window, XA_WM_NAME, kTitleMaxLongs, AnyPropertyType);
    if (!reply || !reply->data || reply->format != 8) {
        return {};
    }
    return reply->type == XA_STRING ? latin1_to_utf8(bytes_of(*reply)) : std::string(bytes_of(*reply));
}

Result<FocusInfo> query_focus_info() {
    ThreadDisplay* c = connection();
    if (c == nullptr) {
        return make_error("the X display cannot be opened");
    }
    FocusInfo info;
    info.active = read_active_window(*c);
    info.focus = focused_application_window(*c);
    return info;
}

std::string display_name() {
    const char* name = XDisplayName(nullptr);
    return name != nullptr ? name : "";
}

bool activate_window(WindowHandle window) {
    ThreadDisplay* c = connection();
    if (c == nullptr || window == 0) {
        return false;
    }
    const Time now = server_time(*c);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = c->atoms[kNetActiveWindow];
    request.xclient.format = 32;
    request.xclient.data.l[0] = kSourcePager;
    request.xclient.data.l[1] = static_cast<long>(now);
    request.xclient.data.l[2] = static_cast<long>(read_active_window(*c));
    XSendEvent(c->display, root_of(*c), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(c->display);
    if (wait_for_activation(*c, window)) {
        return true;
    }
    XRaiseWindow(c->display, window);
    XSetInputFocus(c->display, window, RevertToParent, now);
    XSync(c->display, False);
    return read_active_window(*c) == window || focused_application_window(*c) == window;
}

bool left_button_held() {
    ThreadDisplay* c = connection();
    if (c == nullptr) {
        return false;
    }
    Window root = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(c->display, root_of(*c), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask);
    return (mask & Button1Mask) != 0;
}

}  // namespace murmo
