#pragma once
// The one entry for the pages' own commands. Seventeen names, compared byte
// for byte; a name outside them is left to the shell ("Command {} not found").

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace murmo::commands {

// Records keep their member order on the way to the page.
using CommandResult = Result<nlohmann::ordered_json>;
using CommandBody = CommandResult (*)(const shell::Invocation& call);

enum class CommandRun {
    OnMainThread,    // answered before the dispatcher returns
    AsTask,          // run and answered on the shell's asynchronous runtime
    InArrivalOrder,  // one after another, in the order the pages sent them, off the main thread
    OnOwnThread,     // long work on a thread of its own, never holding a worker the others wait for
};

struct CommandEntry {
    std::string_view name;
    CommandRun run;
    CommandBody body;  // null while the command's module is not part of the program yet
};

// All seventeen commands, in one table.
std::span<const CommandEntry> command_table();

// Starts the task of a command that does not run on the main thread.
using TaskSpawner = std::function<void(const CommandEntry& entry, std::function<void()> task)>;

// Takes `call` when `table` names a command with a body: answers it at once
// or from a task started with `spawn_task`. False leaves the call unanswered.
bool dispatch(std::span<const CommandEntry> table, shell::Invocation& call, const TaskSpawner& spawn_task);

// Starts a task where its entry's run says: the shell's runtime, the queue
// of the commands that keep their order, or a thread named for the command.
void spawn_command_task(const CommandEntry& entry, std::function<void()> task);

// What the shell calls for every own command, on the main thread.
bool invoke_handler(shell::Invocation& call);

}  // namespace murmo::commands
