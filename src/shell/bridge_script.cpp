// The page side of the bridge, as the program places it in every page: the
// bridge client (shell/bridge_client.js, compiled in) called with the
// window's label and the web view's message handler as its channel.

#include <nlohmann/json.hpp>

#include "shell/bridge_client_script.h"
#include "shell/internal.h"

namespace murmo::shell::detail {

std::string bridge_script(std::string_view label) {
    // Both go in as JSON literals: a label can never break out of its string.
    const std::string label_literal = nlohmann::ordered_json(std::string(label)).dump(-1, ' ', true);
    const std::string handler_literal = nlohmann::ordered_json(std::string(kMessageHandlerName)).dump();
    std::string script = "(";
    script += kBridgeClientScript;
    script += "\n)(" + label_literal + ", window.webkit && window.webkit.messageHandlers && " +
              "window.webkit.messageHandlers[" + handler_literal + "]);\n";
    return script;
}

}  // namespace murmo::shell::detail
