#pragma once
// Our desktop shell: the two windows with their web views, the event loop on
// the main thread, registered states, events to the pages, window operations,
// the page bridge and the shell's services. No GTK or X11 type crosses this
// header; the process has exactly one shell, so everything is a free function.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.h"
#include "shell/context.h"

namespace murmo::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kOverlayLabel = "overlay";

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Monitor {
    PhysicalPosition position;  // origin of the monitor on the virtual screen
    PhysicalSize size;
    double scale_factor = 1.0;
};

// ---- Commands from the pages -------------------------------------------

// One call of an own command. `respond` must be called exactly once, from any
// thread; an error is answered to the page as one JSON string.
struct Invocation {
    std::string command;
    nlohmann::ordered_json args;  // the arguments object as the page sent it
    std::string window_label;     // the calling window, taken from the web view
    std::function<void(Result<nlohmann::ordered_json>)> respond;
};

// Returns false when it does not know the command: the shell then answers
// "Command {} not found".
using InvokeHandler = std::function<bool(Invocation&)>;

// The shell's argument error, naming the key and the command.
std::string argument_error(std::string_view command, std::string_view key, std::string_view why);

// ---- Building and running ------------------------------------------------

struct ShellBuilder {
    ShellContext context;
    InvokeHandler invoke_handler;
    // Runs once on the main thread when the loop is ready and both windows
    // exist; an error is fatal.
    std::function<Result<void>()> setup;
    // Runs in the first instance when the program is started again.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Runs once this start goes on as the first instance, before any window
    // exists. `lock_held` is false when the single-instance lock could not
    // be used, so that another instance may be running.
    std::function<void(bool lock_held)> on_first_instance;
};

// Decides single instance (a second start hands over and ends with exit code
// 0 here), creates the event loop and the windows, runs `setup`, then runs
// the loop on the calling (main) thread until the process ends. A failure of
// the build ends the process with "Erro ao iniciar o Murmo" on standard error.
[[noreturn]] void run_shell(ShellBuilder builder);

// Every way out of the process comes here (the tray's quit, an update's
// installation, the end of the loop). Hands Murmo's clipboard content to a
// clipboard manager when one runs (waiting at most about a second), flushes
// the log and ends the process at once with `code`: no destructors run
// under live threads.
[[noreturn]] void exit_process(int code);

// Adds `step` to what exit_process runs on every way out, on the exiting
// thread, once the clipboard is handed over and before the log is flushed:
// for what the program keeps in memory on its way to the disk. Steps run in
// the order added; one that throws does not keep the others from running.
void add_exit_step(std::function<void()> step);

// The application's default window icon from the shell context; empty
// before run_shell has the context.
const RgbaImage& default_window_icon();

// ---- Registered states ---------------------------------------------------

void manage_state(std::type_index type, std::shared_ptr<void> state);
std::shared_ptr<void> find_state(std::type_index type);

template <typename T>
void manage(std::shared_ptr<T> state) {
    manage_state(typeid(T), std::static_pointer_cast<void>(std::move(state)));
}

// Nothing when T was never registered.
template <typename T>
std::shared_ptr<T> try_state() {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
}

// ---- Main thread and runtime ----------------------------------------------

bool on_main_thread();
// Queues `work` to the main loop and returns at once.
void post_to_main(std::function<void()> work);
// Runs `work` on the main thread and waits for it (runs inline when already
// there).
void run_on_main_and_wait(const std::function<void()>& work);
// The shell's asynchronous runtime: a task queue served by a small pool of
// worker threads, so that tasks run concurrently.
void spawn_task(std::function<void()> task);

// ---- Events to the pages -----------------------------------------------------

// Callable from any thread; queued to the main loop, never waited for. A null
// payload is the "no payload" of the pages.
void emit(std::string_view event, nlohmann::ordered_json payload = nullptr);
void emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload = nullptr);

// For test programs that run no shell: while a sink is set, every event goes
// to it instead, at once and on the emitting thread (which may hold locks of
// its own, so the sink must only record). An empty label means all windows.
// An empty sink switches back to the pages.
using EventSink = std::function<void(std::string_view label, std::string_view event,
                                     const nlohmann::ordered_json& payload)>;
void set_event_sink(EventSink sink);

// ---- Windows -----------------------------------------------------------------
// Callable from any thread: each runs on the main thread. Sizes and positions
// are physical pixels.

// Answers at once, without waiting for the main thread.
bool window_exists(std::string_view label);
Result<void> show(std::string_view label);
Result<void> hide(std::string_view label);
Result<void> set_focus(std::string_view label);
Result<void> minimize(std::string_view label);
Result<void> unminimize(std::string_view label);
Result<bool> is_visible(std::string_view label);  // a minimized shown window counts as visible
// Minimized or hidden by the desktop (Show Desktop) where the user looks: a
// window kept on another workspace is neither.
Result<bool> is_minimized(std::string_view label);
Result<std::optional<Monitor>> current_monitor(std::string_view label);
Result<void> set_size(std::string_view label, PhysicalSize size);
Result<void> set_position(std::string_view label, PhysicalPosition position);
Result<PhysicalPosition> outer_position(std::string_view label);
Result<void> set_focusable(std::string_view label, bool focusable);
Result<void> set_ignore_cursor_events(std::string_view label, bool ignore);
Result<void> start_dragging(std::string_view label);

// PageReloaded: the page's web process ended and the shell has loaded the
// page again; what the old page had set on its window is still in place.
enum class WindowEventKind { CloseRequested, Moved, Resized, Focused, Unfocused, PageReloaded };

struct WindowEvent {
    WindowEventKind kind;
    PhysicalPosition position;   // Moved
    PhysicalSize size;           // Resized
    bool prevent_close = false;  // CloseRequested: set by the handler
};

// Handlers run on the main thread, in registration order.
void on_window_event(std::string_view label, std::function<void(WindowEvent&)> handler);

}  // namespace murmo::shell
