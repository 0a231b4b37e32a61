// The native side of window.__MURMO__: every page call is checked against the
// grant table, then runs as a built-in operation or goes to the program's
// command handler.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "shell/arguments.h"
#include "shell/internal.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace murmo::shell {
namespace {

using json = nlohmann::ordered_json;

// Not owned: the table must outlive every page call. Null until install_bridge runs.
const PagePermissions* g_permissions = nullptr;
InvokeHandler g_invoke_handler;

Error not_found(std::string_view name) {
    return Error{fmt::format("Command {} not found", name)};
}

// Rounds halves away from zero, then limits to the int32_t range: -2.5 gives -3 and 3000000000
// gives 2147483647. The clamp must come before the cast, since converting an out-of-range double
// is undefined, and NaN is handled first because clamp would let it through.
int32_t saturated_coordinate(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::clamp(std::round(value), kMin, kMax));
}

// {"Physical": {"x": .., "y": ..}}
Result<PhysicalPosition> physical_position_argument(const json& args, std::string_view command) {
    constexpr std::string_view kKey = "value";
    if (!args.is_object() || !args.contains(kKey))
        return Error{argument_error(command, kKey, kArgumentMissing)};
    const json& value = args.at(std::string(kKey));
    // Each level is tested before it is indexed: on a const json value, operator[] with a key that
    // is not there is undefined behaviour, not an exception.
    if (!value.is_object() || !value.contains("Physical") || !value["Physical"].is_object()) {
        return Error{argument_error(command, kKey, "esperava {\"Physical\": {\"x\", \"y\"}}")};
    }
    const json& position = value["Physical"];
    if (!position.contains("x") || !position["x"].is_number() || !position.contains("y") ||
        !position["y"].is_number()) {
        return Error{argument_error(command, kKey, "esperava as coordenadas numéricas x e y")};
    }
    return PhysicalPosition{saturated_coordinate(position["x"].get<double>()),
                            saturated_coordinate(position["y"].get<double>())};
}

// Success without a value reaches the page as JSON null; an error is passed on with its text
// unchanged.
Result<json> from_void(const Result<void>& result) {
    if (!result) return Error{result.error()};
    return json(nullptr);
}

// `name` is the full command and serves the error texts; `operation` is the part after '|' and
// picks the branch. The label is read first, so a call without one fails on that even when the
// operation is unknown.
Result<json> window_operation(std::string_view name, std::string_view operation, const json& args) {
    Result<std::string> label = text_argument(args, name, "label");
    if (!label) return Error{label.error()};
    if (operation == "minimize") return from_void(minimize(*label));
    if (operation == "start_dragging") return from_void(start_dragging(*label));
    if (operation == "outer_position") {
        Result<PhysicalPosition> position = outer_position(*label);
        if (!position) return Error{position.error()};
        return json{{"x", position->x}, {"y", position->y}};
    }
    if (operation == "set_position") {
        Result<PhysicalPosition> position = physical_position_argument(args, name);
        if (!position) return Error{position.error()};
        return from_void(set_position(*label, *position));
    }
    if (operation == "set_focusable" || operation == "set_ignore_cursor_events") {
        Result<bool> value = bool_argument(args, name, "value");
        if (!value) return Error{value.error()};
        return from_void(operation == "set_focusable" ? set_focusable(*label, *value)
                                                      : set_ignore_cursor_events(*label, *value));
    }
    return not_found(name);
}

// The caller's label decides which page's listeners change; a window
// operation acts on the window its `label` argument names.
Result<json> run_builtin(std::string_view name, std::string_view caller_label, const json& args) {
    std::string_view module = plugin_module(name);
    // "plugin:window|minimize" gives "minimize". Without a '|', find returns npos and npos + 1
    // wraps to 0, so the whole name becomes the operation and matches no branch below.
    std::string_view operation = name.substr(name.find('|') + 1);
    if (module == "event") {
        if (operation == "listen") return detail::listen(caller_label, args);
        if (operation == "unlisten") return detail::unlisten(caller_label, args);
        return not_found(name);
    }
    if (module == "window") return window_operation(name, operation, args);
    return Error{fmt::format("plugin {} not found", module)};
}

// The page's reply, shared by every copy of an invocation's `respond`. The
// first answer wins; the reply itself always goes out on the main thread.
struct PendingAnswer {
    std::function<void(const Result<json>&)> reply;
    std::atomic<bool> answered{false};

    // The exchange returns the previous value, so exactly one caller gets true even when several
    // threads answer at once.
    bool claim() { return !answered.exchange(true); }
};

// The handler may keep `respond` and answer after this function has returned; the shared
// PendingAnswer keeps `reply` alive until the last copy is gone.
void invoke_own_command(const std::string& name, json args, std::string caller_label,
                        std::function<void(const Result<json>&)> reply) {
    auto pending = std::make_shared<PendingAnswer>();
    pending->reply = std::move(reply);
    Invocation invocation{name, std::move(args), std::move(caller_label), [pending](Result<json> answer) {
                              if (!pending->claim()) return;
                              // The claim is made on the answering thread and only the reply is
                              // posted, so a second answer is dropped before it reaches the main
                              // thread's queue.
                              post_to_main([pending, answer = std::move(answer)] { pending->reply(answer); });
                          }};
    // With no handler, or one that returns false, the command counts as unknown. Claiming here too
    // keeps the page from getting a second reply if the handler answered and still returned false.
    // The reply goes out directly because page calls already run on the main thread.
    if (!g_invoke_handler || !g_invoke_handler(invocation)) {
        if (pending->claim()) pending->reply(not_found(name));
    }
}

}  // namespace

namespace detail {

void install_bridge(const PagePermissions* permissions, InvokeHandler invoke_handler) {
    g_permissions = permissions;
    g_invoke_handler = std::move(invoke_handler);
}

void handle_page_call(PageCall call) {
    // The third argument turns exceptions off: malformed text yields a discarded value, which the
    // next test catches along with messages lacking a string "cmd".
    json message = json::parse(call.message, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string()) {
        call.reply(Error{"mensagem inválida da página"});
        return;
    }
    std::string name = message["cmd"].get<std::string>();
    // A call without "args" gets an empty object, so an operation that needs an argument reports
    // it as missing. Args of another type are passed on as they are.
    json args = message.contains("args") ? std::move(message["args"]) : json::object();

    // Before a table is installed, calls are still checked, against an empty one. It is static so
    // that the reference stays valid and is built once.
    static const PagePermissions kNoGrants;
    const PagePermissions& permissions = g_permissions != nullptr ? *g_permissions : kNoGrants;
    // The check stands ahead of both branches, so a refused command reaches neither the built-ins
    // nor the handler. It uses the sender's label, not a "label" found in the arguments.
    if (std::optional<std::string> refusal = refuse_call(permissions, name, call.window_label, true)) {
        call.reply(Error{std::move(*refusal)});
        return;
    }
    // The prefix alone decides the route. Built-ins answer before this function returns, and an
    // unknown name with the prefix is never offered to the program's handler.
    if (name.starts_with(kPluginPrefix)) {
        call.reply(run_builtin(name, call.window_label, args));
        return;
    }
    invoke_own_command(name, std::move(args), std::move(call.window_label), std::move(call.reply));
}

}  // namespace detail
}  // namespace murmo::shell
