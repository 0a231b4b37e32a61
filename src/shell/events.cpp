// Events from the native side to the pages' listeners.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/arguments.h"
#include "shell/internal.h"
#include "shell/shell.h"

namespace murmo::shell {
namespace {

using json = nlohmann::ordered_json;

// Registering the same event and callback twice makes two listeners with different ids, and each
// of them is called.
struct Listener {
    uint64_t id = 0;  // what "plugin:event|listen" answered
    std::string event;
    uint64_t handler = 0;  // the page's callback number
};

// Main thread only, like every page call and every delivery.
std::map<std::string, std::vector<Listener>, std::less<>>& listeners_by_window() {
    // Never freed, so the map stays valid for deliveries that run while static objects are being
    // destroyed.
    static auto* instance = new std::map<std::string, std::vector<Listener>, std::less<>>;
    return *instance;
}

// Shared by all windows and never set back, so an id from before a reload cannot match a newer
// listener.
uint64_t g_next_listener_id = 1;

// Texts and payloads go into the page as JSON literals; ASCII-only output and
// replaced invalid UTF-8 keep any text from ending the literal early.
std::string as_script_literal(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Builds one script per window that holds a call for each matching listener, in order of
// registration. Callback 7 with id 3 adds b.runCallback(7,{event:e,id:3,payload:p}); the event and
// payload are written once, as e and p, and shared by all calls.
void deliver(std::optional<std::string> only_label, const std::string& event, const json& payload) {
    for (const auto& [label, listeners] : listeners_by_window()) {
        // No label means every window.
        if (only_label && *only_label != label) continue;
        std::string calls;
        for (const Listener& listener : listeners) {
            if (listener.event != event) continue;
            calls +=
                fmt::format("b.runCallback({},{{event:e,id:{},payload:p}});", listener.handler, listener.id);
        }
        if (calls.empty()) continue;
        // The doubled braces are fmt's escapes for single ones. The script returns early in a page
        // where window.__MURMO__ is not defined.
        detail::evaluate_in_page(
            label, fmt::format("(()=>{{const b=window.__MURMO__;if(!b)return;const e={};const p={};{}}})();",
                               as_script_literal(event), as_script_literal(payload), calls));
    }
}

// The lock guards the pointer, not the calls made through it.
struct SinkCell {
    std::mutex lock;
    std::shared_ptr<const EventSink> sink;
};

SinkCell& sink_cell() {
    static auto* instance = new SinkCell;
    return *instance;
}

// Hands out a shared copy so that the sink runs outside the lock: it may itself call
// set_event_sink, and replacing it meanwhile does not destroy the one still running.
std::shared_ptr<const EventSink> current_sink() {
    SinkCell& cell = sink_cell();
    std::lock_guard guard(cell.lock);
    return cell.sink;
}

// Deliveries are queued behind one another, so a burst of events reaches the
// page in the order it was emitted.
void queue_delivery(std::optional<std::string> only_label, std::string_view event, json payload) {
    // While a sink is set, it receives events in place of the pages, on the emitting thread. An
    // empty label there stands for all windows.
    if (std::shared_ptr<const EventSink> sink = current_sink()) {
        (*sink)(only_label.value_or(std::string()), event, payload);
        return;
    }
    // The event name is copied because the caller's view may be gone when the main thread gets to
    // it. Listeners are looked up at delivery, so one added after the emit but before that still
    // gets the event.
    post_to_main([only_label = std::move(only_label), event = std::string(event),
                  payload = std::move(payload)] { deliver(only_label, event, payload); });
}

}  // namespace

void set_event_sink(EventSink sink) {
    SinkCell& cell = sink_cell();
    std::lock_guard guard(cell.lock);
    // An empty function clears the sink. Wrapped in a shared_ptr it would look set, and calling it
    // would throw.
    cell.sink = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
}

void emit(std::string_view event, nlohmann::ordered_json payload) {
    queue_delivery(std::nullopt, event, std::move(payload));
}

void emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload) {
    queue_delivery(std::string(label), event, std::move(payload));
}

namespace detail {

constexpr std::string_view kListenCommand = "plugin:event|listen";
constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

Result<json> listen(std::string_view label, const json& args) {
    Result<std::string> event = text_argument(args, kListenCommand, "event");
    if (!event) return Error{event.error()};
    Result<uint64_t> handler = unsigned_argument(args, kListenCommand, "handler");
    if (!handler) return Error{handler.error()};
    // The id is taken only once both arguments are valid, so a failed call registers nothing and
    // uses up no id.
    Listener listener{g_next_listener_id++, std::move(*event), *handler};
    auto& by_window = listeners_by_window();
    auto found = by_window.find(label);
    if (found == by_window.end())
        found = by_window.emplace(std::string(label), std::vector<Listener>{}).first;
    found->second.push_back(listener);
    return json(listener.id);
}

Result<json> unlisten(std::string_view label, const json& args) {
    Result<std::string> event = text_argument(args, kUnlistenCommand, "event");
    if (!event) return Error{event.error()};
    Result<uint64_t> id = unsigned_argument(args, kUnlistenCommand, "eventId");
    if (!id) return Error{id.error()};
    auto& by_window = listeners_by_window();
    auto found = by_window.find(label);
    if (found != by_window.end()) {
        // Id and event must both match. A pair that matches nothing is not an error: the page gets
        // null either way.
        std::erase_if(found->second, [&](const Listener& l) { return l.id == *id && l.event == *event; });
    }
    return json(nullptr);
}

void forget_listeners(std::string_view label) {
    auto& by_window = listeners_by_window();
    auto found = by_window.find(label);
    // The window's map entry stays, empty, for the listeners the reloaded page registers.
    if (found != by_window.end()) found->second.clear();
}

}  // namespace detail
}  // namespace murmo::shell
