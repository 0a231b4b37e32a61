// Where the keyboard focus is, as assistive technologies learn it on AT-SPI:
// by following the registry's focus events (object:state-changed:focused
// and focus:) and keeping the last focused object of each application.
// Asking then costs a few calls about that one object; the application's
// tree is never walked, however large it is.
//
// The accessibility bus is spoken to with GDBus directly rather than
// through libatspi, whose process-wide caches the toolkit's own
// accessibility bridge shares. A thread of its own connects (bounded),
// subscribes and keeps the records; the text-field test reads them and
// makes its calls, each with its own time-out, on the same thread-safe
// connection.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "platform/linux/atspi_roles.h"
#include "platform/window_system.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connecting to a bus, and asking the session bus where the accessibility
// bus is (its launcher may have to start first).
constexpr milliseconds kConnectTimeout{2000};
// A bus that cannot be reached is tried again after this, doubling up to
// the longest wait, so that a missing bus costs nothing while idle.
constexpr milliseconds kFirstRetryDelay{2000};
constexpr milliseconds kLongestRetryDelay{60000};
// All the calls of one question about the focused object, which runs
// between the focus give-back and the paste.
constexpr milliseconds kQuestionBudget{300};
// The applications remembered at most; a departed one is forgotten as its
// bus name goes, this only bounds what a broken bus could make us keep.
constexpr std::size_t kMaxApplications = 512;

constexpr const char* kA11yBusName = "org.a11y.Bus";
constexpr const char* kA11yBusPath = "/org/a11y/bus";
constexpr const char* kBusDaemonName = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
constexpr const char* kFocusEvents = "org.a11y.atspi.Event.Focus";
constexpr const char* kFocusedDetail = "focused";
// The events the registry is told we listen to: applications only send
// what someone listens to.
constexpr const char* kFocusedEvent = "object:state-changed:focused";
constexpr const char* kFocusEvent = "focus:";

struct VariantDeleter {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

uint64_t state_bit(AtspiStateType state) {
    return uint64_t{1} << static_cast<unsigned>(state);
}

// ---- what the events told --------------------------------------------------------

// One application on the bus (a bus name) and the object that last took the
// focus in it.
struct Application {
    std::optional<uint32_t> pid;
    std::string focused_path;  // empty while nothing of it holds the focus
    uint64_t focused_at = 0;   // order of the focus events, for several applications of one process
};

struct Follower {
    std::mutex mutex;
    bool started = false;
    BusPtr bus;  // while connected
    std::map<std::string, Application> applications;
    uint64_t events = 0;
};

// Never destroyed: the following thread runs until the process ends.
Follower& follower() {
    static auto* instance = new Follower;
    return *instance;
}

Application& application_named(Follower& state, const std::string& bus_name) {
    if (state.applications.size() >= kMaxApplications && !state.applications.contains(bus_name)) {
        const auto oldest = std::min_element(
            state.applications.begin(), state.applications.end(),
            [](const auto& a, const auto& b) { return a.second.focused_at < b.second.focused_at; });
        state.applications.erase(oldest);
    }
    return state.applications[bus_name];
}

void ask_pid_of(GDBusConnection* bus, const std::string& bus_name);

void focus_gained(GDBusConnection* bus, const char* sender, const char* path) {
    Follower& state = follower();
    bool pid_unknown = false;
    {
        std::lock_guard lock(state.mutex);
        Application& application = application_named(state, sender);
        application.focused_path = path;
        application.focused_at = ++state.events;
        pid_unknown = !application.pid;
    }
    if (pid_unknown) {
        ask_pid_of(bus, sender);
    }
}

void focus_lost(const char* sender, const char* path) {
    Follower& state = follower();
    std::lock_guard lock(state.mutex);
    const auto found = state.applications.find(sender);
    if (found != state.applications.end() && found->second.focused_path == path) {
        found->second.focused_path.clear();
    }
}

// object:state-changed:focused carries (detail, gained, 0, any, properties).
void on_state_changed(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar*,
                      const gchar*, GVariant* parameters, gpointer) {
    if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) {
        return;
    }
    const char* detail = nullptr;
    gint32 gained = 0;
    g_variant_get_child(parameters, 0, "&s", &detail);
    g_variant_get_child(parameters, 1, "i", &gained);
    if (g_strcmp0(detail, kFocusedDetail) != 0) {
        return;
    }
    if (gained != 0) {
        focus_gained(bus, sender, path);
    } else {
        focus_lost(sender, path);
    }
}

void on_focus(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar*, const gchar*,
              GVariant*, gpointer) {
    if (sender != nullptr) {
        focus_gained(bus, sender, path);
    }
}

// A unique name that goes away is an application that ended.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
        return;
    }
    const char* name = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    if (new_owner != nullptr && *new_owner == '\0') {
        Follower& state = follower();
        std::lock_guard lock(state.mutex);
        state.applications.erase(name);
    }
}

void on_pid_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> bus_name(static_cast<std::string*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply == nullptr) {
        return;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    Follower& state = follower();
    std::lock_guard lock(state.mutex);
    const auto found = state.applications.find(*bus_name);
    if (found != state.applications.end()) {
        found->second.pid = pid;
    }
}

void ask_pid_of(GDBusConnection* bus, const std::string& bus_name) {
    g_dbus_connection_call(bus, kBusDaemonName, kBusDaemonPath, kBusDaemonName, "GetConnectionUnixProcessID",
                           g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kConnectTimeout.count()), nullptr,
                           on_pid_answer, new std::string(bus_name));
}

// ---- reaching the accessibility bus, bounded ----------------------------------------

// Runs `context` until `done` holds or `timeout` passes.
template <typename Done>
bool iterate_until(GMainContext* context, milliseconds timeout, Done done) {
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!done() && !timed_out) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
}

// The outcome of an asynchronous connection, shared with its callback,
// which may come after we stopped waiting.
struct PendingConnection {
    GDBusConnection* bus = nullptr;
    bool finished = false;
    bool abandoned = false;  // a connection that comes after this is closed at once
};

// Connecting reads and writes a socket and authenticates: a peer that
// accepts but never answers would hold a plain connect for good.
BusPtr connect_bounded(GMainContext* context, const std::string& address, bool message_bus) {
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        (message_bus ? G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION : G_DBUS_CONNECTION_FLAGS_NONE));
    auto pending = std::make_shared<PendingConnection>();
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<PendingConnection>> owner(
                static_cast<std::shared_ptr<PendingConnection>*>(data));
            PendingConnection& outcome = **owner;
            outcome.bus = g_dbus_connection_new_for_address_finish(result, nullptr);
            outcome.finished = true;
            if (outcome.abandoned && outcome.bus != nullptr) {
                g_dbus_connection_close(outcome.bus, nullptr, nullptr, nullptr);
                g_object_unref(std::exchange(outcome.bus, nullptr));
            }
        },
        new std::shared_ptr<PendingConnection>(pending));
    const bool finished = iterate_until(context, kConnectTimeout, [&] { return pending->finished; });
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (!finished) {
        pending->abandoned = true;
        return nullptr;
    }
    return BusPtr(std::exchange(pending->bus, nullptr));
}

// The session bus from the environment only: never one that D-Bus would
// autolaunch, which outlives us.
std::string session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat info {};
        if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return "unix:path=" + socket;
        }
    }
    return {};
}

std::string a11y_bus_address(GMainContext* context) {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return address;
    }
    const std::string session_address = session_bus_address();
    if (session_address.empty()) {
        return {};
    }
    const BusPtr session = connect_bounded(context, session_address, true);
    if (!session) {
        return {};
    }
    GError* error = nullptr;
    const VariantPtr reply(g_dbus_connection_call_sync(
        session.get(), kA11yBusName, kA11yBusPath, kA11yBusName, "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kConnectTimeout.count()), nullptr, &error));
    g_dbus_connection_close(session.get(), nullptr, nullptr, nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return {};
    }
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address != nullptr ? address : "";
}

// Waits for the registry's answer: applications emit focus events only once
// they know somebody listens, so the follower counts as listening from then.
void register_event(GDBusConnection* bus, const char* event) {
    const VariantPtr reply(g_dbus_connection_call_sync(
        bus, ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_REGISTRY, ATSPI_DBUS_INTERFACE_REGISTRY, "RegisterEvent",
        g_variant_new("(s)", event), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kConnectTimeout.count()),
        nullptr, nullptr));
}

// Subscribes on the calling thread's context, tells the registry, and
// publishes the connection for the questions; returns when the bus closes.
void follow_until_closed(GMainContext* context, BusPtr bus) {
    GDBusConnection* connection = bus.get();
    const std::vector<guint> subscriptions = {
        g_dbus_connection_signal_subscribe(connection, nullptr, kObjectEvents, "StateChanged", nullptr,
                                           kFocusedDetail, G_DBUS_SIGNAL_FLAGS_NONE, on_state_changed,
                                           nullptr, nullptr),
        g_dbus_connection_signal_subscribe(connection, nullptr, kFocusEvents, "Focus", nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_focus, nullptr, nullptr),
        g_dbus_connection_signal_subscribe(connection, kBusDaemonName, kBusDaemonName, "NameOwnerChanged",
                                           kBusDaemonPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           on_name_owner_changed, nullptr, nullptr),
    };
    register_event(connection, kFocusedEvent);
    register_event(connection, kFocusEvent);
    {
        Follower& state = follower();
        std::lock_guard lock(state.mutex);
        state.bus.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    }
    // A closing connection announces itself on this context (the one it was
    // made under), which wakes the loop.
    while (!g_dbus_connection_is_closed(connection)) {
        g_main_context_iteration(context, TRUE);
    }
    for (const guint subscription : subscriptions) {
        g_dbus_connection_signal_unsubscribe(connection, subscription);
    }
    Follower& state = follower();
    std::lock_guard lock(state.mutex);
    state.bus.reset();
    state.applications.clear();
}

[[noreturn]] void run_follower() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    milliseconds retry_delay = kFirstRetryDelay;
    for (;;) {
        const std::string address = a11y_bus_address(context);
        BusPtr bus = address.empty() ? nullptr : connect_bounded(context, address, true);
        if (bus) {
            follow_until_closed(context, std::move(bus));
            retry_delay = kFirstRetryDelay;
        }
        std::this_thread::sleep_for(retry_delay);
        retry_delay = std::min(retry_delay * 2, kLongestRetryDelay);
    }
}

// ---- asking about the focused object ----------------------------------------------

// What the focused object says of itself.
struct Description {
    std::optional<uint64_t> states;
    std::optional<uint32_t> role;
    std::vector<std::string> interfaces;
};

uint64_t state_bits_of(GVariant* reply) {
    uint64_t bits = 0;
    const VariantPtr words(g_variant_get_child_value(reply, 0));
    const std::size_t count = std::min<std::size_t>(g_variant_n_children(words.get()), 2);
    for (std::size_t i = 0; i < count; ++i) {
        const VariantPtr word(g_variant_get_child_value(words.get(), i));
        bits |= uint64_t{g_variant_get_uint32(word.get())} << (32 * i);
    }
    return bits;
}

std::vector<std::string> names_of(GVariant* reply) {
    std::vector<std::string> names;
    const VariantPtr items(g_variant_get_child_value(reply, 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, items.get());
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) {
        names.emplace_back(name);
    }
    return names;
}

// The calls of one question share one budget. The three about the object
// go out together, so the question costs about one round trip to the
// application rather than three.
class Question {
  public:
    explicit Question(GDBusConnection* bus) : bus_(bus), deadline_(Clock::now() + kQuestionBudget) {}

    std::optional<uint32_t> pid_of(const std::string& bus_name) const {
        GError* error = nullptr;
        const VariantPtr reply(g_dbus_connection_call_sync(
            bus_, kBusDaemonName, kBusDaemonPath, kBusDaemonName, "GetConnectionUnixProcessID",
            g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, left_ms(),
            nullptr, &error));
        if (error != nullptr) {
            g_error_free(error);
            return std::nullopt;
        }
        guint32 pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return pid;
    }

    Description describe(const std::string& bus_name, const std::string& path) const {
        struct Answers {
            VariantPtr states;
            VariantPtr role;
            VariantPtr interfaces;
            int pending = 3;
        };
        // Where one reply goes; the replies may come after an early return.
        using Slot = std::pair<std::shared_ptr<Answers>, VariantPtr Answers::*>;
        // The replies are dispatched on a context of this call's own.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        auto answers = std::make_shared<Answers>();
        const auto ask = [&](const char* method, const char* reply_type, VariantPtr Answers::*reply) {
            g_dbus_connection_call(
                bus_, bus_name.c_str(), path.c_str(), ATSPI_DBUS_INTERFACE_ACCESSIBLE, method, nullptr,
                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, left_ms(), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
                    GVariant* value =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    (*slot->first).*(slot->second) = VariantPtr(value);
                    --slot->first->pending;
                },
                new Slot(answers, reply));
        };
        ask("GetState", "(au)", &Answers::states);
        ask("GetRole", "(u)", &Answers::role);
        ask("GetInterfaces", "(as)", &Answers::interfaces);
        // Each call ends by its own time-out at the latest, so this ends too.
        while (answers->pending > 0) {
            g_main_context_iteration(context, TRUE);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);

        Description description;
        if (answers->states) {
            description.states = state_bits_of(answers->states.get());
        }
        if (answers->role) {
            guint32 role = 0;
            g_variant_get(answers->role.get(), "(u)", &role);
            description.role = role;
        }
        if (answers->interfaces) {
            description.interfaces = names_of(answers->interfaces.get());
        }
        return description;
    }

  private:
    // At least one millisecond: a zero time-out means GDBus's default.
    int left_ms() const {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 1));
    }

    GDBusConnection* bus_;
    Clock::time_point deadline_;
};

struct FocusRecord {
    std::string bus_name;
    std::string path;
};

// The most recently focused object among the applications of `pid`, after
// learning the process of those whose pid is not known yet.
std::optional<FocusRecord> last_focused_of(const Question& question, uint32_t pid) {
    Follower& state = follower();
    std::vector<std::string> unknown;
    {
        std::lock_guard lock(state.mutex);
        for (const auto& [name, application] : state.applications) {
            if (!application.pid && !application.focused_path.empty()) {
                unknown.push_back(name);
            }
        }
    }
    for (const std::string& name : unknown) {
        if (const std::optional<uint32_t> found = question.pid_of(name)) {
            std::lock_guard lock(state.mutex);
            if (const auto entry = state.applications.find(name); entry != state.applications.end()) {
                entry->second.pid = *found;
            }
        }
    }
    std::lock_guard lock(state.mutex);
    const Application* latest = nullptr;
    const std::string* latest_name = nullptr;
    for (const auto& [name, application] : state.applications) {
        if (application.pid == pid && !application.focused_path.empty() &&
            (latest == nullptr || application.focused_at > latest->focused_at)) {
            latest = &application;
            latest_name = &name;
        }
    }
    if (latest == nullptr) {
        return std::nullopt;
    }
    return FocusRecord{*latest_name, latest->focused_path};
}

BusPtr connected_bus() {
    Follower& state = follower();
    std::lock_guard lock(state.mutex);
    if (!state.bus) {
        return nullptr;
    }
    return BusPtr(G_DBUS_CONNECTION(g_object_ref(state.bus.get())));
}

}  // namespace

void start_following_focus() {
    Follower& state = follower();
    {
        std::lock_guard lock(state.mutex);
        if (state.started) {
            return;
        }
        state.started = true;
    }
    spawn_thread("", run_follower);
}

bool following_focus() {
    return connected_bus() != nullptr;
}

std::optional<AccessibleFacts> focused_accessible(uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    const BusPtr bus = connected_bus();
    if (!bus) {
        return std::nullopt;
    }
    const Question question(bus.get());
    const std::optional<FocusRecord> focused = last_focused_of(question, pid);
    if (!focused) {
        return std::nullopt;
    }
    // The record may be older than the focus: only an object that still
    // says it is focused answers.
    const Description described = question.describe(focused->bus_name, focused->path);
    if (!described.states || (*described.states & state_bit(ATSPI_STATE_FOCUSED)) == 0 || !described.role) {
        return std::nullopt;
    }
    bool editable_text = false;
    bool text = false;
    bool value = false;
    for (const std::string& name : described.interfaces) {
        editable_text = editable_text || name == ATSPI_DBUS_INTERFACE_EDITABLE_TEXT;
        text = text || name == ATSPI_DBUS_INTERFACE_TEXT;
        value = value || name == ATSPI_DBUS_INTERFACE_VALUE;
    }
    return accessible_facts_of(*described.role, described.states, editable_text, text, value);
}

}  // namespace murmo
