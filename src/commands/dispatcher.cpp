#include "commands/dispatcher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/task_queue.h"
#include "base/threads.h"
#include "commands/clipboard_commands.h"
#include "commands/overlay_modes.h"
#include "commands/session_commands.h"
#include "commands/status_commands.h"
#include "commands/vocabulary_commands.h"
#include "commands/window_commands.h"
#include "logging/logging.h"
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
    // Each hand-over spends the refresh token the one before it stored: they
    // must be stored in the order the page sent them.
    {"set_user_jwt", CommandRun::InArrivalOrder, set_user_jwt},
    {"set_user_jwt_and_warmup", CommandRun::InArrivalOrder, set_user_jwt_and_warmup},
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
    // A download may take hours on a slow line.
    {"install_update", CommandRun::OnOwnThread, updater::install_update},
};

constexpr const char* kInOrderThreadName = "ordered-tasks";

void report_ordered_task_failure(std::optional<std::string_view> what) {
    LOG_ERROR(logging::kCommands, "tarefa em ordem: {}", what.value_or("exceção desconhecida"));
}

// One worker: a task starts only once the one before it has ended.
TaskQueue& in_order_queue() {
    static TaskQueue* const queue = new_task_queue(kInOrderThreadName, report_ordered_task_failure);
    return *queue;
}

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
    spawn_task(*entry,
               [body = entry->body, task_call = call]() { task_call.respond(run_body(body, task_call)); });
    return true;
}

void spawn_command_task(const CommandEntry& entry, std::function<void()> task) {
    switch (entry.run) {
        case CommandRun::InArrivalOrder:
            post_task(in_order_queue(), std::move(task));
            return;
        case CommandRun::OnOwnThread:
            spawn_thread(std::string(entry.name), std::move(task));
            return;
        case CommandRun::OnMainThread:
        case CommandRun::AsTask:
            shell::spawn_task(std::move(task));
            return;
    }
}

bool invoke_handler(shell::Invocation& call) {
    return dispatch(command_table(), call, spawn_command_task);
}

}  // namespace murmo::commands
