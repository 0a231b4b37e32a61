// The accessibility service is asked over its own D-Bus bus directly, with
// GDBus, rather than through libatspi: libatspi keeps process-wide caches
// that the main thread's event loop updates while our processing threads
// would read them, and it shares its bus connection with the toolkit's own
// accessibility bridge. GDBus connections are thread-safe and every call
// here carries its own time-out.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/atspi_roles.h"
#include "platform/window_system.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;

// One call to an application that does not answer within this is given up.
constexpr std::chrono::milliseconds kCallTimeout{300};
// The bus launcher may have to be started on first use.
constexpr std::chrono::milliseconds kBusAddressTimeout{1000};
// The whole search for the focused element, which runs between the focus
// give-back and the paste.
constexpr std::chrono::milliseconds kSearchBudget{1000};
// Bounds of the walk down an application's tree: toolkit trees that hold the
// focus lie well within them; anything larger ends as "no answer".
constexpr int kMaxDepth = 24;
constexpr int kMaxVisited = 400;

constexpr const char* kA11yBusName = "org.a11y.Bus";
constexpr const char* kA11yBusPath = "/org/a11y/bus";
constexpr const char* kBusDaemonName = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";

struct VariantDeleter {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

// An accessible object: the bus name of its application and its path.
struct ObjectRef {
    std::string bus;
    std::string path;
};

uint64_t state_bit(AtspiStateType state) {
    return uint64_t{1} << static_cast<unsigned>(state);
}

// ---- the accessibility bus ---------------------------------------------------------

BusPtr connect(const std::string& address, bool message_bus) {
    GError* error = nullptr;
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
        (message_bus ? G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION : G_DBUS_CONNECTION_FLAGS_NONE));
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    return BusPtr(bus);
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

std::string a11y_bus_address() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address != nullptr && *address != '\0') {
        return address;
    }
    const std::string session_address = session_bus_address();
    if (session_address.empty()) {
        return {};
    }
    const BusPtr session = connect(session_address, true);
    if (!session) {
        return {};
    }
    GError* error = nullptr;
    const VariantPtr reply(g_dbus_connection_call_sync(
        session.get(), kA11yBusName, kA11yBusPath, kA11yBusName, "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusAddressTimeout.count()), nullptr, &error));
    g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return {};
    }
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address != nullptr ? address : "";
}

// One connection for the process, made again when the bus went away.
BusPtr a11y_bus() {
    static std::mutex mutex;
    static GDBusConnection* cached = nullptr;
    std::lock_guard lock(mutex);
    if (cached != nullptr && g_dbus_connection_is_closed(cached)) {
        g_object_unref(cached);
        cached = nullptr;
    }
    if (cached == nullptr) {
        const std::string address = a11y_bus_address();
        if (address.empty()) {
            return nullptr;
        }
        cached = connect(address, true).release();
        if (cached == nullptr) {
            return nullptr;
        }
    }
    return BusPtr(static_cast<GDBusConnection*>(g_object_ref(cached)));
}

// ---- calls -------------------------------------------------------------------------

class Search {
  public:
    explicit Search(GDBusConnection* bus) : bus_(bus), deadline_(Clock::now() + kSearchBudget) {}

    VariantPtr call(const ObjectRef& object, const char* interface, const char* method, GVariant* arguments,
                    const char* reply_type) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            if (arguments != nullptr) {
                g_variant_unref(g_variant_ref_sink(arguments));
            }
            return nullptr;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, object.bus.c_str(), object.path.c_str(), interface, method, arguments,
            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(std::min(left, kCallTimeout).count()), nullptr, &error);
        if (error != nullptr) {
            g_error_free(error);
        }
        return VariantPtr(reply);
    }

    // Calls an Accessible method whose reply holds one array and hands each
    // item to `visit`; false when no answer came.
    template <typename Visit>
    bool visit_array_reply(const ObjectRef& object, const char* method, const char* reply_type,
                           Visit visit) const {
        const VariantPtr reply = call(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, method, nullptr, reply_type);
        if (!reply) {
            return false;
        }
        const VariantPtr items(g_variant_get_child_value(reply.get(), 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, items.get());
        while (const VariantPtr item{g_variant_iter_next_value(&iter)}) {
            visit(item.get());
        }
        return true;
    }

    std::vector<ObjectRef> children(const ObjectRef& object) const {
        std::vector<ObjectRef> found;
        visit_array_reply(object, "GetChildren", "(a(so))", [&](GVariant* item) {
            const char* bus = nullptr;
            const char* path = nullptr;
            g_variant_get(item, "(&s&o)", &bus, &path);
            found.push_back(ObjectRef{bus, path});
        });
        return found;
    }

    std::optional<uint64_t> states(const ObjectRef& object) const {
        uint64_t bits = 0;
        unsigned index = 0;
        const bool answered = visit_array_reply(object, "GetState", "(au)", [&](GVariant* item) {
            if (index < 2) {
                bits |= uint64_t{g_variant_get_uint32(item)} << (32 * index);
            }
            ++index;
        });
        return answered ? std::optional<uint64_t>(bits) : std::nullopt;
    }

    std::optional<uint32_t> role(const ObjectRef& object) const {
        const VariantPtr reply = call(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole", nullptr, "(u)");
        if (!reply) {
            return std::nullopt;
        }
        guint32 value = 0;
        g_variant_get(reply.get(), "(u)", &value);
        return value;
    }

    std::vector<std::string> interfaces(const ObjectRef& object) const {
        std::vector<std::string> names;
        visit_array_reply(object, "GetInterfaces", "(as)",
                          [&](GVariant* item) { names.emplace_back(g_variant_get_string(item, nullptr)); });
        return names;
    }

    std::optional<uint32_t> pid_of(const std::string& bus_name) const {
        const VariantPtr reply =
            call(ObjectRef{kBusDaemonName, kBusDaemonPath}, kBusDaemonName, "GetConnectionUnixProcessID",
                 g_variant_new("(s)", bus_name.c_str()), "(u)");
        if (!reply) {
            return std::nullopt;
        }
        guint32 pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return pid;
    }

    // The applications on the bus that run in process `pid`.
    std::vector<ObjectRef> applications_of(uint32_t pid) const {
        std::vector<ObjectRef> matching;
        for (ObjectRef& application : children(ObjectRef{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT})) {
            if (pid_of(application.bus) == pid) {
                matching.push_back(std::move(application));
            }
        }
        return matching;
    }

    // The first focused object below the application's active windows (all
    // of its windows when none says it is active), depth first. Hidden
    // subtrees and the children of objects that manage their descendants
    // (tables and lists with thousands of cells) are passed over: the focus
    // is never inside the former, and the latter hold it themselves.
    std::optional<std::pair<ObjectRef, uint64_t>> focused_below(const ObjectRef& application) const {
        std::vector<ObjectRef> windows = children(application);
        std::vector<ObjectRef> active;
        for (const ObjectRef& window : windows) {
            if (const auto bits = states(window); bits && (*bits & state_bit(ATSPI_STATE_ACTIVE)) != 0) {
                active.push_back(window);
            }
        }
        const std::vector<ObjectRef>& roots = active.empty() ? windows : active;
        std::vector<std::pair<ObjectRef, int>> pending;
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
            pending.emplace_back(*it, 0);
        }
        int visited = 0;
        while (!pending.empty() && visited < kMaxVisited) {
            auto [object, depth] = std::move(pending.back());
            pending.pop_back();
            ++visited;
            const auto bits = states(object);
            if (!bits) {
                continue;
            }
            if ((*bits & state_bit(ATSPI_STATE_FOCUSED)) != 0) {
                return std::make_pair(std::move(object), *bits);
            }
            if (depth >= kMaxDepth || (*bits & state_bit(ATSPI_STATE_SHOWING)) == 0 ||
                (*bits & state_bit(ATSPI_STATE_MANAGES_DESCENDANTS)) != 0) {
                continue;
            }
            std::vector<ObjectRef> below = children(object);
            for (auto it = below.rbegin(); it != below.rend(); ++it) {
                pending.emplace_back(std::move(*it), depth + 1);
            }
        }
        return std::nullopt;
    }

  private:
    GDBusConnection* bus_;
    Clock::time_point deadline_;
};

}  // namespace

std::optional<AccessibleFacts> focused_accessible(uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    const BusPtr bus = a11y_bus();
    if (!bus) {
        return std::nullopt;
    }
    const Search search(bus.get());
    for (const ObjectRef& application : search.applications_of(pid)) {
        const auto focused = search.focused_below(application);
        if (!focused) {
            continue;
        }
        const auto role = search.role(focused->first);
        if (!role) {
            return std::nullopt;
        }
        bool editable_text = false;
        bool text = false;
        bool value = false;
        for (const std::string& name : search.interfaces(focused->first)) {
            editable_text = editable_text || name == ATSPI_DBUS_INTERFACE_EDITABLE_TEXT;
            text = text || name == ATSPI_DBUS_INTERFACE_TEXT;
            value = value || name == ATSPI_DBUS_INTERFACE_VALUE;
        }
        return accessible_facts_of(*role, focused->second, editable_text, text, value);
    }
    return std::nullopt;
}

}  // namespace murmo
