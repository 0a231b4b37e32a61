#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/threads.h"
#include "base/version.h"
#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "config/app_state.h"
#include "config/config_file.h"
#include "config/data_folder.h"
#include "config/paths.h"
#include "config/session_file.h"
#include "lib/setup.h"
#include "logging/logging.h"
#include "shell/pages.h"
#include "shell/shell.h"

namespace murmo {
namespace {

// Start-up failures end the process at once and never reach the log.
[[noreturn]] void fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// The body of the context thread: the context is large and built once, so it
// gets a stack of its own rather than the main thread's.
void context_thunk(std::span<const shell::PageFile> page_files, std::optional<shell::ShellContext>& context) {
    try {
        context = shell::build_context(page_files);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed to build the shell context: %s\n", error.what());
        std::abort();
    }
}

shell::ShellContext build_context_on_own_thread(std::span<const shell::PageFile> page_files) {
    std::optional<shell::ShellContext> context;
    if (!run_on_joined_thread(kContextThreadStackBytes, [&] { context_thunk(page_files, context); })) {
        fatal("unable to create thread with 8MiB stack");
    }
    return std::move(*context);
}

}  // namespace

void start_program() {
    run();
}

void run(const ProgramAdditions& additions) {
    logging::init_logging(log_file_path());
    LOG_INFO(logging::kLib, "──────── boot Murmo {} ────────", kAppVersion);
    tidy_data_folder(data_dir());

    std::shared_ptr<AppConfig> app_config;
    if (std::optional<MurmoConfigFile> config = load_config()) {
        app_config = make_app_config(*config, load_session());
    } else {
        LOG_WARN(logging::kLib, "~/.murmo/config.toml não encontrado — transcrição desativada");
    }

    // The shell's services, in the order it starts them: the single-instance
    // decision comes first (inside run_shell, so a second start ends before
    // any window exists); link opening and notifications are not offered,
    // since no page uses them; the updater takes its settings from the
    // context; start at log-on is switched on by the set-up step.
    shell::ShellBuilder builder;
    builder.on_second_instance = on_second_instance;
    builder.on_first_instance = [](bool lock_held) {
        // Holding the lock, no other Murmo writes in the data folder: a
        // temporary file there is a cut-off write, however young.
        remove_temp_files(data_dir(), lock_held ? OtherWriters::None : OtherWriters::Possible);
    };
    shell::manage(std::make_shared<AppState>());
    builder.invoke_handler = commands::invoke_handler;
    if (!additions.commands.empty()) {
        builder.invoke_handler = [added = additions.commands](shell::Invocation& call) {
            return commands::invoke_handler(call) ||
                   commands::dispatch(added, call, commands::spawn_command_task);
        };
    }
    builder.setup = setup_app;
    if (app_config) {
        shell::manage(app_config);
    }

    builder.context = build_context_on_own_thread(shell::embedded_page_files());
    if (additions.adjust_context) {
        additions.adjust_context(builder.context);
    }
    shell::run_shell(std::move(builder));
}

}  // namespace murmo
