// The shell over GTK 3 and WebKitGTK: the event loop, the two windows with
// their web views, the page scheme, the bridge's transport and the window
// operations. Every GTK and WebKit object lives in this file and is touched
// on the main thread only.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "config/data_folder.h"
#include "logging/logging.h"
#include "shell/internal.h"
#include "shell/log_target.h"
#include "shell/native_window.h"
#include "shell/old_page_session.h"
#include "shell/pages.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/webkit_blended_updates.h"
#include "shell/wm_withdrawal.h"

// Last: Xlib's macros (Always, None, Status…) would clash with our names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace murmo::shell {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPageScheme = "murmo";
constexpr const char* kPageHost = "localhost";
constexpr const char* kDataFolderName = "murmo";
// How long a show waits for the window manager to finish withdrawing the
// window before mapping it all the same. It answers within milliseconds,
// which end the wait; a busy machine can hold it up for a few hundred.
constexpr guint kWithdrawalWaitMs = 1000;
// WebKit's own default is 30 s.
constexpr double kMemoryPollSeconds = 300;

struct PageWindow {
    WindowSettings settings;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool focusable = true;
    bool restore_focus_on_map = false;
    // A show that waits for the window manager to finish a withdrawal, and
    // whether it is to give the focus too.
    bool show_pending = false;
    bool focus_when_shown = false;
    guint withdrawal_wait_source = 0;
    WmAnswersDue wm_answers_due;
    // The press of the button still held on the page, if any: a drag the
    // page starts moves the window from there.
    struct Press {
        unsigned button = 0;
        double root_x = 0;
        double root_y = 0;
        guint32 time = 0;
    };
    std::optional<Press> press;
    std::optional<PhysicalPosition> last_position;
    std::optional<PhysicalSize> last_size;
};

using WindowHandler = std::function<void(WindowEvent&)>;

struct Host {
    std::optional<ShellBuilder> builder;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<PageWindow>> windows;
    std::map<std::string, std::vector<WindowHandler>, std::less<>> handlers;
};

// The labels of the windows that exist, for threads that must not wait for
// the main thread to ask (the hotkey receiver, at every chord). Written on
// the main thread as windows come and go; never destroyed.
struct LiveLabels {
    std::mutex lock;
    std::vector<std::string> labels;
};

LiveLabels& live_labels() {
    static auto* instance = new LiveLabels;
    return *instance;
}

void set_label_live(const std::string& label, bool live) {
    LiveLabels& live_set = live_labels();
    std::lock_guard guard(live_set.lock);
    std::erase(live_set.labels, label);
    if (live) live_set.labels.push_back(label);
}

// Never destroyed: the process ends without running destructors.
Host& host() {
    static auto* instance = new Host;
    return *instance;
}

[[noreturn]] void fail_to_start(const std::string& description) {
    std::fprintf(stderr, "Erro ao iniciar o Murmo: %s\n", description.c_str());
    std::abort();
}

Error window_not_found(std::string_view label) {
    return Error{fmt::format("janela {} não encontrada", label)};
}

PageWindow* find_window(std::string_view label) {
    for (const auto& window : host().windows) {
        if (window->settings.label == label) return window.get();
    }
    return nullptr;
}

// Runs `operation` with the window on the main thread and hands its result
// back to the calling thread.
template <typename T, typename Operation>
Result<T> with_window(std::string_view label, Operation operation) {
    std::optional<Result<T>> result;
    run_on_main_and_wait([&] {
        PageWindow* window = find_window(label);
        if (window == nullptr) {
            result.emplace(window_not_found(label));
        } else {
            result.emplace(operation(*window));
        }
    });
    return std::move(*result);
}

GdkWindow* gdk_window_of(const PageWindow& window) {
    return gtk_widget_get_window(window.window);
}

// GDK on X11 works in logical pixels; the monitor under the window decides
// how many physical pixels each one is.
double scale_of(const PageWindow& window) {
    GdkWindow* gdk_window = gdk_window_of(window);
    if (gdk_window != nullptr) {
        GdkMonitor* monitor =
            gdk_display_get_monitor_at_window(gtk_widget_get_display(window.window), gdk_window);
        if (monitor != nullptr) return gdk_monitor_get_scale_factor(monitor);
    }
    return gtk_widget_get_scale_factor(window.window);
}

int to_logical(int32_t physical, double scale) {
    return static_cast<int>(std::lround(physical / scale));
}
int32_t to_physical(int logical, double scale) {
    return static_cast<int32_t>(std::lround(logical * scale));
}

// The outer top-left corner, frame included: the point a move places.
PhysicalPosition outer_position_of(const PageWindow& window) {
    double scale = scale_of(window);
    GdkWindow* gdk_window = gdk_window_of(window);
    int x = 0;
    int y = 0;
    if (gdk_window != nullptr && gtk_widget_get_mapped(window.window)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        x = frame.x;
        y = frame.y;
    } else {
        gtk_window_get_position(GTK_WINDOW(window.window), &x, &y);
    }
    return {to_physical(x, scale), to_physical(y, scale)};
}

// The first 32-bit items of an X property of the window; empty when it has none.
std::vector<long> window_property(GdkWindow* gdk_window, const char* name, const char* type, long count) {
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    Atom actual_type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    int status = XGetWindowProperty(xdisplay, GDK_WINDOW_XID(gdk_window),
                                    gdk_x11_get_xatom_by_name_for_display(display, name), 0, count, False,
                                    gdk_x11_get_xatom_by_name_for_display(display, type), &actual_type,
                                    &format, &items, &remaining, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    std::vector<long> values;
    if (status == Success && data != nullptr && format == 32) {
        const auto* longs = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
        values.assign(longs, longs + items);
    }
    if (data != nullptr) XFree(data);
    return values;
}

// The state the window manager keeps in WM_STATE (ICCCM 4.1.3.1): Normal,
// Iconic, or Withdrawn, which a missing property means as well.
long wm_state_of(GdkWindow& gdk_window) {
    const std::vector<long> state = window_property(&gdk_window, "WM_STATE", "WM_STATE", 1);
    return state.empty() ? WithdrawnState : state.front();
}

// ---- showing after a hide ---------------------------------------------------------
// Hiding withdraws the window; a show that comes before the window manager
// has let it go (shell/wm_withdrawal.h) waits, bounded, on the main loop:
// nothing blocks meanwhile, and the shell already answers that the window
// is shown.

bool reads_withdrawn(const PageWindow& window) {
    GdkWindow* gdk_window = gdk_window_of(window);
    return gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window) ||
           wm_state_of(*gdk_window) == WithdrawnState;
}

bool withdrawal_in_progress(const PageWindow& window) {
    return !gtk_widget_get_visible(window.window) &&
           withdrawal_unfinished(window.wm_answers_due, reads_withdrawn(window));
}

bool window_manager_runs(const PageWindow& window) {
    GdkWindow* gdk_window = gdk_window_of(window);
    return gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) &&
           gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk_window),
                                               gdk_atom_intern_static_string("_NET_WM_STATE"));
}

void show_now(PageWindow& window, bool focus) {
    const bool mapping = !gtk_widget_get_visible(window.window);
    if (focus) {
        // GTK maps a window minimized before its hide minimized again, and
        // a window that takes the focus must be seen.
        gtk_window_deiconify(GTK_WINDOW(window.window));
        // A real server time gets past the window manager's focus-stealing
        // prevention, which a zero time would not.
        GdkWindow* gdk_window = gdk_window_of(window);
        guint32 time = gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)
                           ? gdk_x11_get_server_time(gdk_window)
                           : GDK_CURRENT_TIME;
        gtk_window_present_with_time(GTK_WINDOW(window.window), time);
    } else {
        gtk_widget_show(window.window);
    }
    if (mapping) note_map(window.wm_answers_due, window_manager_runs(window));
}

void stop_waiting_for_withdrawal(PageWindow& window) {
    if (window.withdrawal_wait_source != 0) g_source_remove(window.withdrawal_wait_source);
    window.withdrawal_wait_source = 0;
    window.show_pending = false;
    window.focus_when_shown = false;
}

void show_pending_window(PageWindow& window) {
    if (!window.show_pending) return;
    const bool focus = window.focus_when_shown;
    stop_waiting_for_withdrawal(window);
    show_now(window, focus);
}

gboolean on_withdrawal_wait_over(gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    window->withdrawal_wait_source = 0;
    show_pending_window(*window);
    return G_SOURCE_REMOVE;
}

void request_show(PageWindow& window, bool focus) {
    if (window.show_pending) {
        window.focus_when_shown = window.focus_when_shown || focus;
        return;
    }
    if (!withdrawal_in_progress(window)) {
        show_now(window, focus);
        return;
    }
    window.show_pending = true;
    window.focus_when_shown = focus;
    window.withdrawal_wait_source = g_timeout_add(kWithdrawalWaitMs, on_withdrawal_wait_over, &window);
}

void withdraw(PageWindow& window) {
    stop_waiting_for_withdrawal(window);
    if (gtk_widget_get_visible(window.window)) note_withdrawal(window.wm_answers_due);
    gtk_widget_hide(window.window);
}

gboolean on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    if (event->atom != gdk_atom_intern_static_string("WM_STATE")) return FALSE;
    note_wm_state(window->wm_answers_due, event->state == GDK_PROPERTY_NEW_VALUE, reads_withdrawn(*window));
    if (window->show_pending && !withdrawal_in_progress(*window)) show_pending_window(*window);
    return FALSE;
}

// _NET_WM_DESKTOP's value for a window on every workspace.
constexpr unsigned long kAllWorkspaces = 0xFFFFFFFF;

// A window manager keeps a window of another workspace out of sight (openbox
// even marks it Iconic) without anyone having minimized it.
bool on_another_workspace(GdkWindow& gdk_window) {
    const std::vector<long> own = window_property(&gdk_window, "_NET_WM_DESKTOP", "CARDINAL", 1);
    GdkWindow* root = gdk_screen_get_root_window(gdk_window_get_screen(&gdk_window));
    const std::vector<long> shown = window_property(root, "_NET_CURRENT_DESKTOP", "CARDINAL", 1);
    if (own.empty() || shown.empty()) return false;
    // 32-bit items, whatever Xlib's long makes of their top bit.
    const unsigned long workspace = static_cast<unsigned long>(own.front()) & kAllWorkspaces;
    return workspace != kAllWorkspaces &&
           workspace != (static_cast<unsigned long>(shown.front()) & kAllWorkspaces);
}

}  // namespace

// ---- what the window manager made of a shown window ---------------------------

// Show Desktop on some window managers (openbox) unmaps every window and
// leaves WM_STATE Normal; GDK, told of _NET_WM_STATE_HIDDEN, does not count
// that as iconified.
WindowManagerHold window_manager_hold(GtkWidget* window) {
    WindowManagerHold hold;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return hold;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    hold.iconic = wm_state_of(*gdk_window) == IconicState ||
                  (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (!hold.iconic) {
        Atom hidden = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_HIDDEN");
        for (long atom : window_property(gdk_window, "_NET_WM_STATE", "ATOM", 64)) {
            if (static_cast<Atom>(atom) == hidden) hold.iconic = true;
        }
    }
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(display);
    Status got = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), &attributes);
    gdk_x11_display_error_trap_pop_ignored(display);
    hold.unmapped = got != 0 && attributes.map_state != IsViewable;
    hold.elsewhere = (hold.iconic || hold.unmapped) && on_another_workspace(*gdk_window);
    return hold;
}

namespace {

// ---- window events -----------------------------------------------------------

void dispatch_window_event(std::string_view label, WindowEvent& event) {
    auto found = host().handlers.find(label);
    if (found == host().handlers.end()) return;
    // A handler may register another; iterate over a copy.
    std::vector<WindowHandler> handlers = found->second;
    for (WindowHandler& handler : handlers) {
        try {
            handler(event);
        } catch (const std::exception& error) {
            LOG_ERROR(kShellTarget, "handler de eventos da janela {}: {}", label, error.what());
        }
    }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    WindowEvent event{WindowEventKind::CloseRequested, {}, {}, false};
    dispatch_window_event(window->settings.label, event);
    return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    stop_waiting_for_withdrawal(*window);
    std::string label = window->settings.label;
    g_signal_handlers_disconnect_by_data(window->content, window);
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_object_unref(window->content);
    detail::forget_listeners(label);
    std::erase_if(host().windows, [&](const auto& owned) { return owned.get() == window; });
    set_label_live(label, find_window(label) != nullptr);
}

// Whether a window manager holds the window inside a frame of its own.
bool reparented(const PageWindow& window) {
    GdkWindow* gdk_window = gdk_window_of(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return false;
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    gdk_x11_display_error_trap_push(display);
    Status got = XQueryTree(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_window), &root, &parent,
                            &children, &count);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (children != nullptr) XFree(children);
    return got != 0 && parent != root;
}

// The window's outer corner from where a configure event puts its client
// area. A window manager tells where it placed or moved a window in root
// coordinates with a synthetic event; the real ones of a managed window give
// the place inside its frame (and come also while the window manager is
// still taking the window over, its frame at the desktop's corner for a
// moment), so they only count for a window that no frame holds.
std::optional<PhysicalPosition> configured_position(const PageWindow& window,
                                                    const GdkEventConfigure& configure, double scale) {
    if (configure.send_event == 0 && reparented(window)) return std::nullopt;
    int left = 0;
    int top = 0;
    GdkWindow* gdk_window = gdk_window_of(window);
    if (gdk_window != nullptr) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk_window, &frame);
        int origin_x = 0;
        int origin_y = 0;
        gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
        left = origin_x - frame.x;
        top = origin_y - frame.y;
    }
    return PhysicalPosition{to_physical(configure.x - left, scale), to_physical(configure.y - top, scale)};
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    double scale = scale_of(*window);
    std::optional<PhysicalPosition> position = configured_position(*window, *configure, scale);
    PhysicalSize size{static_cast<uint32_t>(to_physical(configure->width, scale)),
                      static_cast<uint32_t>(to_physical(configure->height, scale))};
    std::string label = window->settings.label;  // a handler may destroy the window
    bool moved = position && (!window->last_position || window->last_position->x != position->x ||
                              window->last_position->y != position->y);
    bool resized = !window->last_size || window->last_size->width != size.width ||
                   window->last_size->height != size.height;
    if (position) window->last_position = position;
    window->last_size = size;
    if (moved) {
        WindowEvent event{WindowEventKind::Moved, *position, {}, false};
        dispatch_window_event(label, event);
    }
    if (resized) {
        WindowEvent event{WindowEventKind::Resized, {}, size, false};
        dispatch_window_event(label, event);
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEventKind::Focused, {}, {}, false};
    dispatch_window_event(static_cast<PageWindow*>(data)->settings.label, event);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEventKind::Unfocused, {}, {}, false};
    dispatch_window_event(static_cast<PageWindow*>(data)->settings.label, event);
    return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* button, gpointer data) {
    if (button->type == GDK_BUTTON_PRESS) {
        static_cast<PageWindow*>(data)->press =
            PageWindow::Press{button->button, button->x_root, button->y_root, button->time};
    }
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<PageWindow*>(data)->press.reset();
    return FALSE;
}

// A window created without the focus refuses it until it has been mapped,
// so the window manager cannot hand it over on the first show; afterwards it
// takes the focus like any other when asked.
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    if (window->restore_focus_on_map) {
        window->restore_focus_on_map = false;
        gtk_window_set_accept_focus(GTK_WINDOW(widget), window->focusable ? TRUE : FALSE);
    }
    return FALSE;
}

// ---- pages -------------------------------------------------------------------

bool is_own_page_uri(const char* uri) {
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* uri_host = g_uri_get_host(parsed);
    bool own = scheme != nullptr && g_ascii_strcasecmp(scheme, kPageScheme) == 0 && uri_host != nullptr &&
               g_ascii_strcasecmp(uri_host, kPageHost) == 0 && g_uri_get_port(parsed) == -1 &&
               g_uri_get_userinfo(parsed) == nullptr;
    g_uri_unref(parsed);
    return own;
}

// Scheme and host only: a refused address may carry tokens in its path,
// query or fragment, and those must not reach the log.
std::string origin_for_log(const char* uri) {
    GUri* parsed = uri != nullptr ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (parsed == nullptr) return "(endereço inválido)";
    const char* uri_host = g_uri_get_host(parsed);
    std::string origin =
        fmt::format("{}://{}", g_uri_get_scheme(parsed), uri_host != nullptr ? uri_host : "");
    g_uri_unref(parsed);
    return origin;
}

std::string page_uri(std::string_view page) {
    return fmt::format("{}://{}/{}", kPageScheme, kPageHost, page);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    if (!is_own_page_uri(webkit_uri_scheme_request_get_uri(request))) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "origem desconhecida");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedPage> page =
        serve_page(host().builder->context.page_files, path != nullptr ? path : "");
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "página não encontrada");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto size = static_cast<gint64>(page->bytes.size());
    auto* owned = new std::vector<uint8_t>(std::move(page->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
    // A header as well, so the pages' own fetches see the type too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", page->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Only our own pages, in any frame: a page of another origin must never get
// near the bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        LOG_WARN(kShellTarget, "navegação recusada para {}", origin_for_log(uri));
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    if (load_event == WEBKIT_LOAD_COMMITTED)
        detail::forget_listeners(static_cast<PageWindow*>(data)->settings.label);
}

// A page whose process ended is gone, and so is whatever it would have put
// right (a popup or a game covering the monitor): load it again, then let
// the program's handlers put the window back in order.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    std::string label = static_cast<PageWindow*>(data)->settings.label;
    LOG_ERROR(kShellTarget, "o processo web da janela {} terminou ({}) — recarregando a página", label,
              static_cast<int>(reason));
    // Not from inside WebKit's own signal.
    post_to_main([label] {
        PageWindow* window = find_window(label);
        if (window == nullptr) return;
        webkit_web_view_load_uri(window->view, page_uri(window->settings.page).c_str());
        WindowEvent event{WindowEventKind::PageReloaded, {}, {}, false};
        dispatch_window_event(label, event);
    });
}

// ---- the bridge's transport ------------------------------------------------------

// Holds the page's pending promise until the answer goes out. An answer
// that never comes (a handler that dropped its invocation) still settles the
// promise, so the page does not wait forever.
struct ScriptReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js_context = nullptr;
    bool answered = false;

    ScriptReply(WebKitScriptMessageReply* message_reply, JSCContext* context)
        : reply(webkit_script_message_reply_ref(message_reply)),
          js_context(JSC_CONTEXT(g_object_ref(context))) {}
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;

    void send(const Result<json>& answer) {
        if (answered) return;
        answered = true;
        json body = answer ? json{{"ok", answer.value()}} : json{{"err", answer.error()}};
        std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(js_context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    ~ScriptReply() {
        WebKitScriptMessageReply* message_reply = reply;
        JSCContext* context = js_context;
        bool settled = answered;
        auto release = [message_reply, context, settled] {
            if (!settled) webkit_script_message_reply_return_error_message(message_reply, "sem resposta");
            webkit_script_message_reply_unref(message_reply);
            g_object_unref(context);
        };
        if (on_main_thread()) {
            release();
        } else {
            post_to_main(release);
        }
    }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* window = static_cast<PageWindow*>(data);
    // The sender is the web view this content manager belongs to; its page
    // must be ours. Navigation elsewhere is refused, so this holds for
    // every frame the view can show.
    if (!is_own_page_uri(webkit_web_view_get_uri(window->view))) {
        webkit_script_message_reply_return_error_message(reply, "origem não permitida");
        return TRUE;
    }
    auto pending = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        pending->send(Error{"mensagem inválida da página"});
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    detail::PageCall call{window->settings.label, text,
                          [pending](const Result<json>& answer) { pending->send(answer); }};
    g_free(text);
    detail::handle_page_call(std::move(call));
    return TRUE;
}

// ---- creating the windows --------------------------------------------------------

std::string data_folder(const char* base) {
    return fmt::format("{}/{}", base, kDataFolderName);
}

// One web context for both windows: one network process, and local storage
// kept in the user's data folder so it survives restarts.
WebKitWebContext* create_web_context() {
    std::string data = data_folder(g_get_user_data_dir());
    std::string cache = data_folder(g_get_user_cache_dir());
    // The main page's session lies in these; WebKit would make them (and its
    // files in them) readable by every user.
    make_folder_private(data);
    make_folder_private(cache);
    wipe_old_page_session(data, fmt::format("{}_{}_0", kPageScheme, kPageHost));
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // The web process measures its own memory by reading its whole memory
    // map, which costs more than everything else it does while the pages
    // wait; two small pages of our own need that check far less often.
    WebKitMemoryPressureSettings* memory_pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory_pressure, kMemoryPollSeconds);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                        "memory-pressure-settings", memory_pressure, nullptr));
    webkit_memory_pressure_settings_free(memory_pressure);
    g_object_unref(data_manager);
    // Pages come from memory: no document cache worth keeping.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    return context;
}

WebKitSettings* create_web_settings(const WindowSettings& window_settings) {
    WebKitSettings* settings = webkit_settings_new();
    // Small local pages: no software GL where it can be helped, no
    // back-forward cache.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (window_settings.transparent) settle_transparent_view_rendering(settings);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                embedded_test_variant() ? TRUE : FALSE);
    return settings;
}

GdkPixbuf* icon_pixbuf(const RgbaImage& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

void apply_window_settings(GtkWindow* gtk_window, const WindowSettings& settings, GdkPixbuf* icon) {
    gtk_window_set_title(gtk_window, settings.title.c_str());
    gtk_window_set_default_size(gtk_window, static_cast<int>(std::lround(settings.width)),
                                static_cast<int>(std::lround(settings.height)));
    gtk_window_set_resizable(gtk_window, settings.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(gtk_window, settings.decorations ? TRUE : FALSE);
    gtk_window_set_deletable(gtk_window, settings.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(gtk_window, settings.always_on_top ? TRUE : FALSE);
    // GTK asks for it again at every map, so a hide and show keep it.
    if (settings.all_workspaces) gtk_window_stick(gtk_window);
    gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(gtk_window, settings.skip_taskbar ? TRUE : FALSE);
    if (settings.focused) {
        gtk_window_set_accept_focus(gtk_window, settings.focusable ? TRUE : FALSE);
    } else {
        gtk_window_set_accept_focus(gtk_window, FALSE);
        gtk_window_set_focus_on_map(gtk_window, FALSE);
    }
    if (settings.centred) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (settings.transparent) {
        GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gtk_window)));
        if (visual != nullptr) gtk_widget_set_visual(GTK_WIDGET(gtk_window), visual);
        gtk_widget_set_app_paintable(GTK_WIDGET(gtk_window), TRUE);
    }
    if (icon != nullptr) gtk_window_set_icon(gtk_window, icon);
}

// What the window manager may offer the user for this window. Named
// positively: some window managers ignore the "all but these" form.
void apply_window_functions(GtkWidget* widget, const WindowSettings& settings) {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr) return;
    unsigned functions = GDK_FUNC_MOVE;
    if (settings.resizable) functions |= GDK_FUNC_RESIZE;
    if (settings.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (settings.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (settings.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

WebKitWebView* create_web_view(PageWindow& window, WebKitWebView* related, WebKitSettings* web_settings) {
    // One content manager per view: a message's manager tells which window
    // sent it.
    window.content = webkit_user_content_manager_new();
    std::string script = detail::bridge_script(window.settings.label);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content, user_script);
    webkit_user_script_unref(user_script);
    std::string handler_name(detail::kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(window.content,
                                                                           handler_name.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler_name;
    g_signal_connect(window.content, signal.c_str(), G_CALLBACK(on_script_message), &window);

    // The second view shares the first one's web process.
    GObject* view = related != nullptr
                        ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                             "settings", web_settings, "user-content-manager",
                                                             window.content, nullptr))
                        : static_cast<GObject*>(g_object_new(
                              WEBKIT_TYPE_WEB_VIEW, "web-context", host().web_context, "settings",
                              web_settings, "user-content-manager", window.content, nullptr));
    auto* web_view = WEBKIT_WEB_VIEW(view);
    if (window.settings.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(web_view, &clear);
    }
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
    return web_view;
}

PageWindow& create_window(const WindowSettings& settings, WebKitWebView* related,
                          WebKitSettings* web_settings, GdkPixbuf* icon) {
    auto owned = std::make_unique<PageWindow>();
    PageWindow& window = *owned;
    host().windows.push_back(std::move(owned));
    window.settings = settings;
    set_label_live(settings.label, true);
    window.focusable = settings.focusable;
    window.restore_focus_on_map = !settings.focused;

    window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_window_settings(GTK_WINDOW(window.window), settings, icon);
    window.view = create_web_view(window, related, web_settings);
    gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
    gtk_widget_show(GTK_WIDGET(window.view));

    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_delete_event), &window);
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), &window);
    g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure_event), &window);
    g_signal_connect(window.window, "focus-in-event", G_CALLBACK(on_focus_in), &window);
    g_signal_connect(window.window, "focus-out-event", G_CALLBACK(on_focus_out), &window);
    g_signal_connect(window.window, "map-event", G_CALLBACK(on_map_event), &window);
    // WM_STATE's changes tell when a withdrawal is complete.
    gtk_widget_add_events(window.window, GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect(window.window, "property-notify-event", G_CALLBACK(on_property_notify), &window);
    // On the view: it takes the page's button events before the window would.
    g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_button_press), &window);
    g_signal_connect(window.view, "button-release-event", G_CALLBACK(on_button_release), &window);

    gtk_widget_realize(window.window);
    apply_window_functions(window.window, settings);
    webkit_web_view_load_uri(window.view, page_uri(settings.page).c_str());
    if (settings.visible) {
        if (settings.focused) {
            gtk_window_present(GTK_WINDOW(window.window));
        } else {
            gtk_widget_show(window.window);
        }
    }
    return window;
}

void create_windows(const ShellContext& context) {
    host().web_context = create_web_context();
    GdkPixbuf* icon = icon_pixbuf(context.window_icon);
    WebKitWebView* first_view = nullptr;
    for (const WindowSettings& settings : context.windows) {
        WebKitSettings* web_settings = create_web_settings(settings);
        PageWindow& window = create_window(settings, first_view, web_settings, icon);
        g_object_unref(web_settings);
        if (first_view == nullptr) first_view = window.view;
    }
    if (icon != nullptr) g_object_unref(icon);
}

gboolean run_setup(gpointer) {
    ShellBuilder& builder = *host().builder;
    if (builder.setup) {
        Result<void> setup = builder.setup();
        if (!setup) fail_to_start(setup.error());
    }
    return G_SOURCE_REMOVE;
}

std::string display_failure() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return "nenhum display X11 (DISPLAY não definido)";
    return fmt::format("não foi possível abrir o display X11 \"{}\"", display);
}

// The pointer's buttons as GTK numbers them; 0 when none is held.
unsigned held_button(GdkModifierType mask) {
    if ((mask & GDK_BUTTON1_MASK) != 0) return 1;
    if ((mask & GDK_BUTTON2_MASK) != 0) return 2;
    if ((mask & GDK_BUTTON3_MASK) != 0) return 3;
    return 0;
}

}  // namespace

// ---- building and running ------------------------------------------------------

void run_shell(ShellBuilder builder) {
    Host& shell = host();
    shell.builder.emplace(std::move(builder));
    detail::mark_main_thread();

    if (hand_over_to_running_instance()) exit_process(0);
    if (shell.builder->on_first_instance) shell.builder->on_first_instance(holds_single_instance_lock());

    // Placement, click-through and the key hooks need X11.
    gdk_set_allowed_backends("x11");
    prepare_rendering_environment(data_folder(g_get_user_cache_dir()));
    if (!gtk_init_check(nullptr, nullptr)) fail_to_start(display_failure());

    if (shell.builder->on_second_instance) serve_second_instances(shell.builder->on_second_instance);
    detail::install_bridge(&shell.builder->context.permissions, shell.builder->invoke_handler);
    create_windows(shell.builder->context);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_setup, nullptr, nullptr);
    gtk_main();
    exit_process(0);
}

const RgbaImage& default_window_icon() {
    static const RgbaImage kNone;
    return host().builder ? host().builder->context.window_icon : kNone;
}

// ---- windows -------------------------------------------------------------------

bool window_exists(std::string_view label) {
    LiveLabels& live_set = live_labels();
    std::lock_guard guard(live_set.lock);
    return std::find(live_set.labels.begin(), live_set.labels.end(), label) != live_set.labels.end();
}

Result<void> show(std::string_view label) {
    return with_window<void>(label, [](PageWindow& window) -> Result<void> {
        request_show(window, false);
        return {};
    });
}

Result<void> hide(std::string_view label) {
    return with_window<void>(label, [](PageWindow& window) -> Result<void> {
        withdraw(window);
        return {};
    });
}

Result<void> set_focus(std::string_view label) {
    return with_window<void>(label, [](PageWindow& window) -> Result<void> {
        // Giving the focus shows a hidden window as well.
        request_show(window, true);
        return {};
    });
}

Result<void> minimize(std::string_view label) {
    return with_window<void>(label, [](PageWindow& window) -> Result<void> {
        gtk_window_iconify(GTK_WINDOW(window.window));
        return {};
    });
}

Result<void> unminimize(std::string_view label) {
    return with_window<void>(label, [](PageWindow& window) -> Result<void> {
        // Deiconifying a shown window asks the window manager to map it. A
        // window that Show Desktop hid without iconifying does not come back
        // that way, but does once iconified first, and without being
        // activated (which would also end Show Desktop for every window).
        if (gtk_widget_get_visible(window.window)) {
            WindowManagerHold hold = window_manager_hold(window.window);
            if (hold.unmapped && !hold.iconic) gtk_window_iconify(GTK_WINDOW(window.window));
        }
        gtk_window_deiconify(GTK_WINDOW(window.window));
        return {};
    });
}

Result<bool> is_visible(std::string_view label) {
    return with_window<bool>(label, [](PageWindow& window) -> Result<bool> {
        return gtk_widget_get_visible(window.window) != FALSE || window.show_pending;
    });
}

Result<bool> is_minimized(std::string_view label) {
    return with_window<bool>(label, [](PageWindow& window) -> Result<bool> {
        // A window the program hid is hidden, not minimized.
        if (!gtk_widget_get_visible(window.window)) return false;
        WindowManagerHold hold = window_manager_hold(window.window);
        return !hold.elsewhere && (hold.iconic || hold.unmapped);
    });
}

Result<std::optional<Monitor>> current_monitor(std::string_view label) {
    return with_window<std::optional<Monitor>>(
        label, [](PageWindow& window) -> Result<std::optional<Monitor>> {
            GdkWindow* gdk_window = gdk_window_of(window);
            if (gdk_window == nullptr) return std::optional<Monitor>{};
            GdkMonitor* gdk_monitor =
                gdk_display_get_monitor_at_window(gtk_widget_get_display(window.window), gdk_window);
            if (gdk_monitor == nullptr) return std::optional<Monitor>{};
            GdkRectangle geometry{};
            gdk_monitor_get_geometry(gdk_monitor, &geometry);
            double scale = gdk_monitor_get_scale_factor(gdk_monitor);
            Monitor monitor;
            monitor.position = {to_physical(geometry.x, scale), to_physical(geometry.y, scale)};
            monitor.size = {static_cast<uint32_t>(to_physical(geometry.width, scale)),
                            static_cast<uint32_t>(to_physical(geometry.height, scale))};
            monitor.scale_factor = scale;
            return std::optional<Monitor>{monitor};
        });
}

Result<void> set_size(std::string_view label, PhysicalSize size) {
    return with_window<void>(label, [size](PageWindow& window) -> Result<void> {
        double scale = scale_of(window);
        int width = std::max(1, to_logical(static_cast<int32_t>(size.width), scale));
        int height = std::max(1, to_logical(static_cast<int32_t>(size.height), scale));
        auto* gtk_window = GTK_WINDOW(window.window);
        if (!window.settings.resizable) {
            // GTK holds a window the user may not resize at its content's
            // natural size, and a web view whose process ended keeps
            // reporting the size it had then: the window would be stuck at
            // it. Size hints of our own, smallest and largest alike, hold it
            // at the program's size instead, and the user still cannot
            // resize it.
            gtk_window_set_resizable(gtk_window, TRUE);
            GdkGeometry hints{};
            hints.min_width = hints.max_width = width;
            hints.min_height = hints.max_height = height;
            gtk_window_set_geometry_hints(gtk_window, nullptr, &hints,
                                          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }
        gtk_window_resize(gtk_window, width, height);
        return {};
    });
}

Result<void> set_position(std::string_view label, PhysicalPosition position) {
    return with_window<void>(label, [position](PageWindow& window) -> Result<void> {
        double scale = scale_of(window);
        gtk_window_move(GTK_WINDOW(window.window), to_logical(position.x, scale),
                        to_logical(position.y, scale));
        return {};
    });
}

Result<PhysicalPosition> outer_position(std::string_view label) {
    return with_window<PhysicalPosition>(
        label, [](PageWindow& window) -> Result<PhysicalPosition> { return outer_position_of(window); });
}

Result<void> set_focusable(std::string_view label, bool focusable) {
    return with_window<void>(label, [focusable](PageWindow& window) -> Result<void> {
        window.focusable = focusable;
        if (!window.restore_focus_on_map) gtk_window_set_accept_focus(GTK_WINDOW(window.window), focusable);
        return {};
    });
}

Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) {
    return with_window<void>(label, [ignore](PageWindow& window) -> Result<void> {
        // An empty input shape lets the X server send every pointer event to
        // whatever lies beneath; no shape restores the whole window.
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(window.window, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(window.window, nullptr);
        }
        return {};
    });
}

Result<void> start_dragging(std::string_view label) {
    return with_window<void>(label, [](PageWindow& window) -> Result<void> {
        GdkWindow* gdk_window = gdk_window_of(window);
        if (gdk_window == nullptr) return Error{"janela sem superfície"};
        GdkDevice* pointer =
            gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window.window)));
        GdkModifierType mask{};
        gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
        unsigned button = held_button(mask);
        if (button == 0) return Error{"nenhum botão do mouse pressionado"};
        // The page asks a moment after the press, and the pointer may have
        // moved since: the window manager moves the window by the pointer's
        // way from the press, so none of it is lost.
        if (window.press && window.press->button == button) {
            // The window manager takes the release: the press ends here.
            PageWindow::Press press = *std::exchange(window.press, std::nullopt);
            gtk_window_begin_move_drag(GTK_WINDOW(window.window), static_cast<int>(button),
                                       static_cast<int>(std::lround(press.root_x)),
                                       static_cast<int>(std::lround(press.root_y)), press.time);
            return {};
        }
        int root_x = 0;
        int root_y = 0;
        gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
        gtk_window_begin_move_drag(GTK_WINDOW(window.window), static_cast<int>(button), root_x, root_y,
                                   GDK_CURRENT_TIME);
        return {};
    });
}

void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler) {
    run_on_main_and_wait([&] {
        auto found = host().handlers.find(label);
        if (found == host().handlers.end()) {
            found = host().handlers.emplace(std::string(label), std::vector<WindowHandler>{}).first;
        }
        found->second.push_back(std::move(handler));
    });
}

NativeWindow native_window(std::string_view label) {
    PageWindow* window = find_window(label);
    if (window == nullptr) return {};
    return {window->window, window->view};
}

namespace detail {

void evaluate_in_page(std::string_view label, const std::string& script) {
    PageWindow* window = find_window(label);
    if (window == nullptr) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace detail
}  // namespace murmo::shell
