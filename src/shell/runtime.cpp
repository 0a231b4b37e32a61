// Registered states, the main thread, the shell's asynchronous runtime and
// the way out of the process.

#include <glib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/exception_guard.h"
#include "base/task_queue.h"
#include "logging/logging.h"
#include "platform/clipboard.h"
#include "shell/internal.h"
#include "shell/log_target.h"
#include "shell/shell.h"

namespace murmo::shell {
namespace {

constexpr const char* kRuntimeThreadName = "shell-runtime";
// The pages' asynchronous commands (the vocabulary calls, an update's
// download) each wait on the network for up to its time-out; they run side
// by side rather than behind one another, up to this many at once.
constexpr std::size_t kRuntimeWorkers = 4;

struct States {
    std::mutex lock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> by_type;
};

// Never destroyed: detached threads may look states up while the process
// ends.
States& states() {
    static auto* instance = new States;
    return *instance;
}

// Static initialisation runs on the process's main thread; run_shell marks it
// again in case the shell is started from elsewhere (tests).
std::thread::id g_main_thread = std::this_thread::get_id();

void run_guarded(const std::function<void()>& work, const char* where) {
    run_catching(work, [where](std::optional<std::string_view> what) {
        LOG_ERROR(kShellTarget, "{}: {}", where, what.value_or("exceção desconhecida"));
    });
}

void report_task_failure(std::optional<std::string_view> what) {
    LOG_ERROR(kShellTarget, "tarefa do runtime: {}", what.value_or("exceção desconhecida"));
}

struct ExitSteps {
    std::mutex lock;
    std::vector<std::function<void()>> steps;
};

// Never destroyed: the process ends without running destructors.
ExitSteps& exit_steps() {
    static auto* instance = new ExitSteps;
    return *instance;
}

void run_exit_steps() {
    std::vector<std::function<void()>> steps;
    {
        ExitSteps& all = exit_steps();
        std::lock_guard lock(all.lock);
        steps = all.steps;
    }
    for (const std::function<void()>& step : steps) {
        run_guarded(step, "etapa de saída");
    }
}

TaskQueue& task_queue() {
    static TaskQueue* const instance =
        new_task_queue(kRuntimeThreadName, report_task_failure, kRuntimeWorkers);
    return *instance;
}

}  // namespace

void manage_state(std::type_index type, std::shared_ptr<void> state) {
    States& all = states();
    std::lock_guard lock(all.lock);
    all.by_type[type] = std::move(state);
}

std::shared_ptr<void> find_state(std::type_index type) {
    States& all = states();
    std::lock_guard lock(all.lock);
    auto found = all.by_type.find(type);
    return found == all.by_type.end() ? nullptr : found->second;
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

void post_to_main(std::function<void()> work) {
    // An idle source, not g_main_context_invoke: that one runs the work on
    // the calling thread when it owns the context (or nobody does yet), and
    // callers rely on the work being queued behind what came before.
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            run_guarded(*static_cast<std::function<void()>*>(data), "tarefa da thread principal");
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_main_and_wait(const std::function<void()>& work) {
    if (on_main_thread()) {
        work();
        return;
    }
    struct Done {
        std::mutex lock;
        std::condition_variable signal;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    post_to_main([&work, done] {
        run_guarded(work, "tarefa da thread principal");
        std::lock_guard lock(done->lock);
        done->finished = true;
        done->signal.notify_one();
    });
    std::unique_lock lock(done->lock);
    done->signal.wait(lock, [&] { return done->finished; });
}

void spawn_task(std::function<void()> task) {
    post_task(task_queue(), std::move(task));
}

void exit_process(int code) {
    // What Murmo put on the clipboard dies with it unless a clipboard
    // manager takes it over first.
    (void)clipboard_hand_over_to_manager();
    run_exit_steps();
    logging::flush_log();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void add_exit_step(std::function<void()> step) {
    ExitSteps& all = exit_steps();
    std::lock_guard lock(all.lock);
    all.steps.push_back(std::move(step));
}

namespace detail {

void mark_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

}  // namespace detail
}  // namespace murmo::shell
