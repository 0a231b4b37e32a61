// Commands that only the test build answers, so that integration tests can
// reach what no page of the program can: the last transcription, the tray
// menu and icon without a notification-area host, the tray's look as the
// toolkit holds it, whether a window is shown, how long a stalled vocabulary
// request is waited for, a busy main thread, what a page shows, an event on
// demand, and calls handed over while the program runs. The program users
// run never knows these names.
#include "test_build/test_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "config/app_state.h"
#include "lib/tray.h"
#include "logging/logging.h"
#include "shell/arguments.h"
#include "test_build/http_limits.h"
#include "test_build/window_probes.h"

namespace murmo::test_build {
namespace {

using commands::CommandEntry;
using commands::CommandResult;
using commands::CommandRun;
using json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kScreenAgreementTimeout{3000};
constexpr std::chrono::milliseconds kScreenPollInterval{10};

std::string hex_of(const std::vector<uint8_t>& bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        hex += fmt::format("{:02x}", byte);
    }
    return hex;
}

// {text}: the last transcription; null forgets it.
CommandResult test_set_last_text(const shell::Invocation& call) {
    Result<std::optional<std::string>> text = shell::optional_text(call, "text");
    if (!text) {
        return Error{text.error()};
    }
    const auto state = shell::try_state<AppState>();
    if (!state) {
        return make_error("sem AppState");
    }
    std::lock_guard lock(state->mutex);
    state->last_text = std::move(*text);
    return json(nullptr);
}

// {id}: as if the entry had been chosen in the tray menu.
CommandResult test_tray_menu(const shell::Invocation& call) {
    Result<std::string> id = shell::required_text(call, "id");
    if (!id) {
        return Error{id.error()};
    }
    on_tray_menu_event(*id);
    return json(nullptr);
}

// {button: "left" | "middle" | "right", state: "down" | "up"}: as if it came
// from the icon.
CommandResult test_tray_icon_event(const shell::Invocation& call) {
    Result<std::string> button = shell::required_text(call, "button");
    Result<std::string> state = shell::required_text(call, "state");
    if (!button || !state) {
        return Error{!button ? button.error() : state.error()};
    }
    shell::TrayIconEvent event;
    event.button = *button == "left"     ? shell::TrayButton::Left
                   : *button == "middle" ? shell::TrayButton::Middle
                   : *button == "right"  ? shell::TrayButton::Right
                                         : shell::TrayButton::Other;
    event.state = *state == "up" ? shell::TrayButtonState::Up : shell::TrayButtonState::Down;
    on_tray_icon_event(event);
    return json(nullptr);
}

// {recording}: runs off the main thread, as the hotkey receiver does. The
// answer reaches the page after the change it queued has been applied.
CommandResult test_tray_recording(const shell::Invocation& call) {
    Result<bool> recording = shell::required_bool(call, "recording");
    if (!recording) {
        return Error{recording.error()};
    }
    set_tray_recording(*recording);
    return json(nullptr);
}

// {label}: whether the window is shown (a minimized one counts), as the X
// server sees it. A show can take a moment to reach the screen, so this
// waits, bounded, for the screen to agree with what the shell believes,
// then answers what the screen shows: a window the shell believes shown
// but the window manager never took back answers false.
CommandResult test_window_visible(const shell::Invocation& call) {
    Result<std::string> label = shell::required_text(call, "label");
    if (!label) {
        return Error{label.error()};
    }
    const auto deadline = std::chrono::steady_clock::now() + kScreenAgreementTimeout;
    for (;;) {
        Result<bool> believed = shell::is_visible(*label);
        Result<bool> on_screen = is_shown_on_screen(*label);
        if (!believed || !on_screen) {
            return Error{!believed ? believed.error() : on_screen.error()};
        }
        if (*believed == *on_screen || std::chrono::steady_clock::now() >= deadline) {
            return json(*on_screen);
        }
        std::this_thread::sleep_for(kScreenPollInterval);
    }
}

// The tray icon's image, tooltip and menu as the toolkit holds them.
CommandResult test_tray_describe(const shell::Invocation& /*call*/) {
    const auto state = shell::try_state<TrayState>();
    if (!state) {
        return make_error("sem TrayState");
    }
    const shell::TrayDescription description = shell::describe_tray_icon(state->tray);
    json menu = json::array();
    for (const shell::TrayMenuEntry& entry : description.menu) {
        menu.push_back(json{{"separator", entry.kind == shell::TrayMenuEntry::Kind::Separator},
                            {"id", entry.id},
                            {"label", entry.label},
                            {"enabled", entry.enabled}});
    }
    return json{{"tooltip", description.tooltip},
                {"image", json{{"width", description.image.width},
                               {"height", description.image.height},
                               {"rgba", hex_of(description.image.rgba)}}},
                {"menu", std::move(menu)},
                {"embedded", description.embedded}};
}

// {seconds}: how long a vocabulary request waits on a stalled answer, so a
// test need not wait the real half minute.
CommandResult test_set_stall_time(const shell::Invocation& call) {
    Result<uint64_t> seconds = shell::unsigned_argument(call.args, call.command, "seconds");
    if (!seconds) {
        return Error{seconds.error()};
    }
    set_fresh_client_stall_time(std::chrono::seconds(*seconds));
    return json(nullptr);
}

constexpr std::chrono::milliseconds kStartPoll{20};
constexpr int kStartPolls = 1500;

// {ms, after}: once the file `after` exists (the test's go), holds the main
// thread for `ms` milliseconds, as a call stalled on another program would,
// logging when the hold begins and ends. Runs as a task; its answer reaches
// the page after the hold.
CommandResult test_hold_main_thread(const shell::Invocation& call) {
    Result<uint64_t> ms = shell::unsigned_argument(call.args, call.command, "ms");
    if (!ms) {
        return Error{ms.error()};
    }
    Result<std::string> after = shell::required_text(call, "after");
    if (!after) {
        return Error{after.error()};
    }
    std::error_code ignored;
    for (int poll = 0; poll < kStartPolls && !std::filesystem::exists(*after, ignored); ++poll) {
        std::this_thread::sleep_for(kStartPoll);
    }
    shell::post_to_main([hold = std::chrono::milliseconds(*ms)] {
        LOG_INFO(logging::kCommands, "[teste] thread principal ocupada por {} ms", hold.count());
        std::this_thread::sleep_for(hold);
        LOG_INFO(logging::kCommands, "[teste] thread principal livre");
    });
    return json(nullptr);
}

// {label, selector}: the first element of the page of window `label` that
// matches the CSS selector: {classes, text, box: {x, y, width, height},
// value}, the box in the page's CSS pixels, the value a form field's (null
// for other elements); null when nothing matches. A selector the page
// refuses is its error.
CommandResult test_page_query(const shell::Invocation& call) {
    Result<std::string> label = shell::required_text(call, "label");
    Result<std::string> selector = shell::required_text(call, "selector");
    if (!label || !selector) {
        return Error{!label ? label.error() : selector.error()};
    }
    const std::string script = fmt::format(R"((() => {{
  const element = document.querySelector({});
  if (element === null) return null;
  const box = element.getBoundingClientRect();
  return {{classes: Array.from(element.classList), text: element.textContent,
          box: {{x: box.x, y: box.y, width: box.width, height: box.height}},
          value: typeof element.value === "string" ? element.value : null}};
}})())",
                                           json(*selector).dump());
    return evaluate_page_script(*label, script);
}

// {event, payload?, target?}: the native side emits `event`, to the window
// `target` or to all, since no command of the program does so on demand.
CommandResult test_emit(const shell::Invocation& call) {
    Result<std::string> event = shell::required_text(call, "event");
    if (!event) {
        return Error{event.error()};
    }
    json payload = call.args.contains("payload") ? call.args.at("payload") : json(nullptr);
    if (call.args.contains("target") && call.args.at("target").is_string()) {
        shell::emit_to(call.args.at("target").get<std::string>(), *event, std::move(payload));
    } else {
        shell::emit(*event, std::move(payload));
    }
    return json(nullptr);
}

// The calls a test hands the runner page while the program runs: one JSON
// object a line, appended to the file that MURMO_TEST_CALLS names. Answers
// the next whole line not handed out yet, or null.
CommandResult test_next_call(const shell::Invocation& /*call*/) {
    static std::streamoff handed_out = 0;  // main thread only
    const char* path = std::getenv("MURMO_TEST_CALLS");
    if (path == nullptr || *path == '\0') {
        return json(nullptr);
    }
    std::ifstream file(path, std::ios::binary);
    file.seekg(handed_out);
    std::string line;
    do {
        if (!file || !std::getline(file, line) || file.eof()) {
            return json(nullptr);  // nothing new, or a line still being written
        }
        handed_out = file.tellg();
    } while (line.empty());
    json next = json::parse(line, nullptr, false);
    if (next.is_discarded()) {
        return make_error("MURMO_TEST_CALLS: linha ilegível: " + line);
    }
    return next;
}

constexpr CommandEntry kTestCommands[] = {
    {"test_hold_main_thread", CommandRun::AsTask, test_hold_main_thread},
    {"test_set_last_text", CommandRun::OnMainThread, test_set_last_text},
    {"test_tray_menu", CommandRun::OnMainThread, test_tray_menu},
    {"test_tray_icon_event", CommandRun::OnMainThread, test_tray_icon_event},
    {"test_tray_recording", CommandRun::AsTask, test_tray_recording},
    {"test_tray_describe", CommandRun::OnMainThread, test_tray_describe},
    {"test_window_visible", CommandRun::AsTask, test_window_visible},
    {"test_set_stall_time", CommandRun::OnMainThread, test_set_stall_time},
    // Waits for the page off the main thread, which runs the script.
    {"test_page_query", CommandRun::AsTask, test_page_query},
    {"test_next_call", CommandRun::OnMainThread, test_next_call},
    {"test_emit", CommandRun::OnMainThread, test_emit},
};

}  // namespace

std::span<const CommandEntry> test_commands() {
    return kTestCommands;
}

}  // namespace murmo::test_build
