// Commands that only the test build answers, so that integration tests can
// reach what no page of the program can: the last transcription, the tray
// menu and icon without a notification-area host, the tray's look as the
// toolkit holds it, whether a window is shown, how long a stalled vocabulary
// request is waited for, and a busy main thread. Linked into the test
// build alone; the program users run never knows these names.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "commands/dispatcher.h"
#include "lib/app_state.h"
#include "lib/tray.h"
#include "logging/logging.h"
#include "shell/arguments.h"
#include "transcribe/fresh_http.h"

namespace murmo::commands {
namespace {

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
        Result<bool> on_screen = shell::is_shown_on_screen(*label);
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
    set_fresh_client_stall_time_for_tests(std::chrono::seconds(*seconds));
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

constexpr CommandEntry kTestCommands[] = {
    {"test_hold_main_thread", CommandRun::AsTask, test_hold_main_thread},
    {"test_set_last_text", CommandRun::OnMainThread, test_set_last_text},
    {"test_tray_menu", CommandRun::OnMainThread, test_tray_menu},
    {"test_tray_icon_event", CommandRun::OnMainThread, test_tray_icon_event},
    {"test_tray_recording", CommandRun::AsTask, test_tray_recording},
    {"test_tray_describe", CommandRun::OnMainThread, test_tray_describe},
    {"test_window_visible", CommandRun::AsTask, test_window_visible},
    {"test_set_stall_time", CommandRun::OnMainThread, test_set_stall_time},
};

// Runs when the test build starts, before any page can call.
[[maybe_unused]] const bool kRegistered = (add_test_commands(kTestCommands), true);

}  // namespace

}  // namespace murmo::commands
