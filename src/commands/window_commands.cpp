/*
 * Shows or toggles the main window through the shell, turning each operation's result into null or
 * its error. Both commands first check that the window exists, so a missing one gets
 * kWindowNotFound.
 */
#include "commands/window_commands.h"

namespace murmo::commands {
namespace {

CommandResult answer(const Result<void>& operation) {
    if (!operation) {
        return make_error(operation.error());
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

CommandResult show_window(const shell::Invocation& /*call*/) {
    if (!shell::window_exists(shell::kMainLabel)) {
        return make_error(std::string(kWindowNotFound));
    }
    return answer(shell::show(shell::kMainLabel));
}

CommandResult toggle_window(const shell::Invocation& /*call*/) {
    if (!shell::window_exists(shell::kMainLabel)) {
        return make_error(std::string(kWindowNotFound));
    }
    const Result<bool> visible = shell::is_visible(shell::kMainLabel);
    if (!visible) {
        return make_error(visible.error());
    }
    // Visibility alone decides: a visible window without focus is hidden, not raised.
    if (*visible) {
        return answer(shell::hide(shell::kMainLabel));
    }
    // Focus is requested only after a successful show, whose error would otherwise be lost.
    if (auto shown = shell::show(shell::kMainLabel); !shown) {
        return make_error(shown.error());
    }
    return answer(shell::set_focus(shell::kMainLabel));
}

}  // namespace murmo::commands
