#include "commands/dispatcher.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "commands/clipboard_commands.h"
#include "commands/overlay_modes.h"
#include "commands/session_commands.h"
#include "commands/status_commands.h"
#include "commands/vocabulary_commands.h"
#include "commands/window_commands.h"
#include "updater/install.h"

namespace murmo::commands {
namespace {

// Whatever can wait on another program runs as a task, never on the main
// thread: the password store behind the session file, the sound server, the
// clipboard's owner. A main thread held for seconds would freeze the windows
// and the tray.
constexpr CommandEntry kCommands[] = {
    {"get_usage", CommandRun::OnMainThread, get_usage},
    {"show_window", CommandRun::OnMainThread, show_window},
    {"toggle_window", CommandRun::OnMainThread, toggle_window},
    {"set_user_jwt", CommandRun::AsTask, set_user_jwt},
    {"set_user_jwt_and_warmup", CommandRun::AsTask, set_user_jwt_and_warmup},
    {"get_config_status", CommandRun::OnMainThread, get_config_status},
    {"get_app_version", CommandRun::OnMainThread, get_app_version},
    {"get_audio_devices", CommandRun::AsTask, get_audio_devices},
    {"copy_last_text", CommandRun::AsTask, copy_last_text},
    {"activate_toy_mode", CommandRun::OnMainThread, activate_toy_mode},
    {"exit_toy_mode", CommandRun::OnMainThread, exit_toy_mode},
    {"go_idle_window", CommandRun::OnMainThread, go_idle_window},
    {"paste_popup_window", CommandRun::OnMainThread, paste_popup_window},
    {"add_vocabulary_term", CommandRun::AsTask, add_vocabulary_term},
    {"list_vocabulary_terms", CommandRun::AsTask, list_vocabulary_terms},
    {"remove_vocabulary_term", CommandRun::AsTask, remove_vocabulary_term},
    {"install_update", CommandRun::AsTask, updater::install_update},
};

// The page gets the body's value or its one error text. A library exception
// stops here instead of unwinding into the shell's event loop.
Result<nlohmann::ordered_json> run_body(CommandBody body, const shell::Invocation& call) {
    try {
        CommandResult result = body(call);
        if (!result) {
            return make_error(result.error());
        }
        return std::move(*result);
    } catch (const std::exception& error) {
        return make_error(error.what());
    }
}

}  // namespace

std::span<const CommandEntry> command_table() {
    return kCommands;
}

bool dispatch(std::span<const CommandEntry> table, shell::Invocation& call, const TaskSpawner& spawn_task) {
    const auto entry = std::find_if(table.begin(), table.end(), [&](const CommandEntry& candidate) {
        return candidate.name == call.command;
    });
    if (entry == table.end() || entry->body == nullptr) {
        return false;
    }
    if (entry->run == CommandRun::OnMainThread) {
        call.respond(run_body(entry->body, call));
        return true;
    }
    // The task owns its own copy of the call; the shell's may be gone by then.
    spawn_task([body = entry->body, task_call = call]() { task_call.respond(run_body(body, task_call)); });
    return true;
}

bool invoke_handler(shell::Invocation& call) {
    return dispatch(command_table(), call, shell::spawn_task);
}

}  // namespace murmo::commands
