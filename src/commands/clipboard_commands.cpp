/*
 * Hands the last transcription from the shared application state to the clipboard, answering null
 * on success. Missing state and missing text each end the call with their own message before the
 * clipboard is touched.
 */
#include "commands/clipboard_commands.h"

#include <optional>
#include <string>

#include "config/app_state.h"
#include "platform/clipboard.h"

namespace murmo::commands {

CommandResult copy_last_text(const shell::Invocation& /*call*/) {
    const std::shared_ptr<AppState> state = shell::try_state<AppState>();
    if (!state) {
        return make_error(std::string(kStateUnavailable));
    }
    const std::optional<std::string> text = get_last_text(*state);
    if (!text) {
        return make_error(std::string(kNothingToCopy));
    }
    if (Result<void> written = clipboard_write_text(*text); !written) {
        return make_error(written.error());
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace murmo::commands
