#include "win_hook/focus.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/utf8.h"
#include "logging/logging.h"

namespace murmo {
namespace {

constexpr std::chrono::seconds kTrackerPeriod{2};

// Executable names of the browsers as their packages install them. The test
// is a plain suffix test on the whole path, so "chrome" also covers
// "google-chrome" and any other name ending in it.
constexpr auto kBrowserExecutables = std::to_array<std::string_view>({
    "chrome",
    "google-chrome",
    "chromium",
    "chromium-browser",
    "msedge",
    "microsoft-edge",
    "firefox",
    "firefox-esr",
    "firefox-bin",
    "brave",
    "brave-browser",
    "opera",
    "vivaldi",
    "vivaldi-bin",
});
// What the kernel appends to /proc/<pid>/exe once the file was replaced,
// as a browser's update does while it runs.
constexpr std::string_view kDeletedMark = " (deleted)";

uint32_t own_pid() {
    return static_cast<uint32_t>(getpid());
}

// Control types that have no fixed answer: whether the element edits text
// now, or at least offers text, decides.
TextFieldOutcome outcome_from_interfaces(const AccessibleFacts& facts) {
    const bool read_only = facts.states && facts.states->read_only;
    if (facts.states && facts.states->editable && !read_only) {
        return TextFieldOutcome::Yes;
    }
    // Offers editing but is not editable now: a read-only value.
    if (facts.editable_text) {
        return TextFieldOutcome::No;
    }
    if (read_only && (facts.value || facts.text)) {
        return TextFieldOutcome::No;
    }
    return facts.text ? TextFieldOutcome::Yes : TextFieldOutcome::No;
}

}  // namespace

ForegroundWindow foreground_window() {
    ForegroundWindow foreground;
    foreground.window = active_window();
    foreground.pid = foreground.window != 0 ? window_pid(foreground.window) : 0;
    return foreground;
}

void track_foreground_window() {
    const ForegroundWindow foreground = foreground_window();
    if (foreground.window != 0 && foreground.pid != 0 && foreground.pid != own_pid()) {
        focus_target_window.store(foreground.window);
    }
}

void foreground_tracker_thread() {
    // The text-field test asks the accessibility service about the element
    // its focus events named last: following them starts with the tracking.
    start_following_focus();
    while (true) {
        std::this_thread::sleep_for(kTrackerPeriod);
        track_foreground_window();
    }
}

std::string title_for_log(std::string_view raw) {
    std::string title;
    std::size_t units = 0;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const DecodedCodePoint decoded = decode_code_point(raw.substr(pos));
        const std::size_t needed = decoded.value >= kFirstAstralCodePoint ? 2 : 1;
        if (units + needed > kTitleMaxUnits) {
            break;
        }
        units += needed;
        append_utf8(title, decoded.value);
        pos += decoded.length;
    }
    return title;
}

std::string describe_window(WindowHandle window) {
    if (window == 0) {
        return "null";
    }
    return fmt::format("'{}' (pid={}, hwnd={:#x})", title_for_log(window_title(window)), window_pid(window),
                       window);
}

void log_focus_state() {
    // Runs on every Ctrl or Shift key-down: no display round trips for a
    // line nobody will see.
    if (!logging::level_may_pass(logging::Level::Info)) {
        return;
    }
    const WindowHandle foreground = active_window();
    const Result<FocusInfo> info = query_focus_info();
    if (!info) {
        const std::string display = display_name();
        LOG_INFO(logging::kWinHook, "[foco] XGetInputFocus falhou para o display {}",
                 display.empty() ? "(não definido)" : display);
        return;
    }
    const uint32_t focus_pid = info->focus != 0 ? window_pid(info->focus) : 0;
    LOG_INFO(logging::kWinHook, "[foco] foreground={} | active={} | focus={} (pid={}, MURMO={})",
             describe_window(foreground), describe_window(info->active), describe_window(info->focus),
             focus_pid, focus_pid == own_pid());
}

void restore_focus() {
    const WindowHandle target = focus_target_window.load();
    if (target == 0 || target == active_window()) {
        return;
    }
    const bool activated = activate_window(target);
    LOG_INFO(logging::kWinHook, "[foco] restore: SetForegroundWindow={} alvo={}", activated ? 1 : 0,
             describe_window(target));
}

bool is_browser_process(uint32_t pid) {
    if (pid == 0) {
        return false;
    }
    std::error_code error;
    const std::filesystem::path image =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) {
        return false;
    }
    std::string_view path = image.native();
    if (path.ends_with(kDeletedMark)) {
        path.remove_suffix(kDeletedMark.size());
    }
    const std::string lowered = ascii_lowercase(path);
    for (const std::string_view name : kBrowserExecutables) {
        if (lowered.ends_with(name)) {
            return true;
        }
    }
    return false;
}

std::string_view outcome_text(TextFieldOutcome outcome) {
    switch (outcome) {
        case TextFieldOutcome::Yes:
            return "sim";
        case TextFieldOutcome::No:
            return "não";
        case TextFieldOutcome::NoAnswer:
            break;
    }
    return "sem resposta";
}

TextFieldOutcome text_field_outcome(const AccessibleFacts& facts, bool in_browser) {
    switch (facts.control_type) {
        case ControlType::Button:
        case ControlType::Hyperlink:
        case ControlType::Image:
        case ControlType::ListItem:
        case ControlType::List:
        case ControlType::MenuItem:
        case ControlType::TabItem:
        case ControlType::TreeItem:
        case ControlType::Pane:
            return TextFieldOutcome::No;
        case ControlType::ComboBox:
        case ControlType::Window:
            return TextFieldOutcome::Yes;
        // Text views and entries keep their kind when made read-only; only
        // the editable state tells them apart.
        case ControlType::Edit:
            if (!facts.states) {
                return TextFieldOutcome::Yes;
            }
            return facts.states->editable && !facts.states->read_only ? TextFieldOutcome::Yes
                                                                      : TextFieldOutcome::No;
        case ControlType::Text:
            if (!facts.states) {
                return TextFieldOutcome::Yes;
            }
            return facts.states->focusable ? TextFieldOutcome::Yes : TextFieldOutcome::No;
        // A browser's page area holds the focus when no field of the page
        // does; the same kind in an editor is where one types.
        case ControlType::Document:
            return in_browser ? TextFieldOutcome::No : TextFieldOutcome::Yes;
        case ControlType::Other:
            break;
    }
    return outcome_from_interfaces(facts);
}

bool focus_is_text_field() {
    const ForegroundWindow foreground = foreground_window();
    if (foreground.window == 0) {
        return false;
    }
    if (const Result<FocusInfo> info = query_focus_info(); info && info->focus == 0) {
        return false;
    }
    TextFieldOutcome outcome = TextFieldOutcome::NoAnswer;
    if (const auto facts = focused_accessible(foreground.pid)) {
        outcome = text_field_outcome(*facts, is_browser_process(foreground.pid));
    }
    LOG_INFO(logging::kWinHook, "[paste] alvo digitável (UIA): {}", outcome_text(outcome));
    return outcome != TextFieldOutcome::No;
}

}  // namespace murmo
