// The page side of the bridge: window.__MURMO__, placed in the main frame of
// every page before the page's own scripts run.

#include <nlohmann/json.hpp>

#include "shell/internal.h"

namespace murmo::shell::detail {
namespace {

// {label} and {handler} are filled in per window. A call travels as JSON text
// and its answer comes back as {"ok": result} or {"err": text}, so a failed
// call rejects with exactly the error text.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  if (window.__MURMO__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[{handler}];
  if (!channel) return;
  const label = {label};
  const callbacks = new Map();
  let nextCallback = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then(
      (text) => {
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
        return answer.ok;
      },
      (error) => {
        throw error && error.message !== undefined ? String(error.message) : String(error);
      });
  }

  function registerCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }

  function dropCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const fn = callbacks.get(id);
    if (fn) fn(data);
  }

  async function listen(event, handler) {
    const id = registerCallback(handler, false);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
    } catch (error) {
      dropCallback(id);
      throw error;
    }
    return () => {
      dropCallback(id);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  const ownWindow = Object.freeze({
    minimize: () => invoke("plugin:window|minimize", { label }),
    setFocusable: (value) => invoke("plugin:window|set_focusable", { label, value }),
    setIgnoreCursorEvents: (value) => invoke("plugin:window|set_ignore_cursor_events", { label, value }),
    outerPosition: () => invoke("plugin:window|outer_position", { label }),
    startDragging: () => invoke("plugin:window|start_dragging", { label }),
    setPosition: (position) =>
      invoke("plugin:window|set_position", { label, value: { Physical: { x: position.x, y: position.y } } }),
  });

  Object.defineProperty(window, "__MURMO__", {
    value: Object.freeze({ label, invoke, listen, window: ownWindow, registerCallback, dropCallback, runCallback }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label) {
    // Substituted as JSON literals: a label can never break out of its string.
    std::string script(kBridgeTemplate);
    auto replace = [&script](std::string_view placeholder, const std::string& value) {
        size_t at = script.find(placeholder);
        if (at != std::string::npos) script.replace(at, placeholder.size(), value);
    };
    replace("{handler}", nlohmann::ordered_json(std::string(kMessageHandlerName)).dump());
    replace("{label}", nlohmann::ordered_json(std::string(label)).dump(-1, ' ', true));
    return script;
}

}  // namespace murmo::shell::detail
