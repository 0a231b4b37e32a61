#pragma once
// What the shell's own files share among themselves; not for other modules.
// The GTK and WebKit objects stay inside window_host.cpp: everything here
// speaks in window labels and JSON.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/shell.h"

namespace murmo::shell::detail {

// ---- the bridge (bridge.cpp) -------------------------------------------

// One message from a page. `window_label` comes from the web view that sent
// it; `reply` answers the page's promise and runs on the main thread.
struct PageCall {
    std::string window_label;
    std::string message;  // JSON text {"cmd": name, "args": object}
    std::function<void(const Result<nlohmann::ordered_json>&)> reply;
};

// Set once by run_shell, before any page loads.
void install_bridge(const PagePermissions* permissions, InvokeHandler invoke_handler);

// Main thread. Checks the call against the grant table and dispatches it to
// a built-in operation or to the own-command handler.
void handle_page_call(PageCall call);

// The script placed in every page of window `label` before its own scripts.
std::string bridge_script(std::string_view label);

// The name pages post their messages under.
inline constexpr std::string_view kMessageHandlerName = "murmo";

// ---- events (events.cpp) -------------------------------------------------

// "plugin:event|listen" / "plugin:event|unlisten" for the page of `label`.
Result<nlohmann::ordered_json> listen(std::string_view label, const nlohmann::ordered_json& args);
Result<nlohmann::ordered_json> unlisten(std::string_view label, const nlohmann::ordered_json& args);
// A page (re)loads: its callbacks are gone, so are its listeners.
void forget_listeners(std::string_view label);

// ---- windows (window_host.cpp) ---------------------------------------------

// Main thread; does nothing when the window does not exist.
void evaluate_in_page(std::string_view label, const std::string& script);

// ---- the main thread (runtime.cpp) -------------------------------------------

void mark_main_thread();

}  // namespace murmo::shell::detail
