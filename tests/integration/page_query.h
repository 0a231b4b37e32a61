#pragma once
// A page of the running test build as the test build's test_page_query reads
// it, and its elements as a person reaches them on the screen.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/harness.h"

namespace murmo::test {

// {classes, text, box} of the first element of window `label`'s page that
// matches `selector`; none when nothing matches or the query failed.
inline std::optional<nlohmann::ordered_json> page_element(CommandRunner& runner, std::string_view label,
                                                          std::string_view selector) {
    const nlohmann::ordered_json outcome =
        runner.call("test_page_query", {{"label", label}, {"selector", selector}});
    if (!outcome.is_object() || !outcome.value("ok", false) || !outcome["value"].is_object()) {
        return std::nullopt;
    }
    return outcome["value"];
}

inline bool has_class(const std::optional<nlohmann::ordered_json>& element, std::string_view name) {
    if (!element) return false;
    for (const auto& item : (*element)["classes"]) {
        if (item == name) return true;
    }
    return false;
}

// The element's text; empty when there is no such element.
inline std::string text_of(const std::optional<nlohmann::ordered_json>& element) {
    return element ? (*element)["text"].get<std::string>() : std::string();
}

// The centre of a page element on the screen, the page being at scale 1 in
// `window`.
inline std::pair<int, int> screen_centre(Display* display, XWindow window,
                                         const nlohmann::ordered_json& element) {
    const Rect area = client_rect(display, window);
    const nlohmann::ordered_json& box = element["box"];
    return {area.x + static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2),
            area.y + static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2)};
}

// A press and release of the left button at (x, y), as a person clicks.
inline void click_at(Display* display, int x, int y) {
    move_pointer(display, x, y);
    press_left_button(display, true);
    press_left_button(display, false);
}

// The test build with the real main page in "main" and the command runner in
// "overlay", listening to `events`: its main window, once the home's log
// holds its `starts`-th start; none (and a failure) otherwise.
inline std::optional<XWindow> start_main_page(ProcessGuard& guard, const TestHome& home, Display* display,
                                              CommandRunner& runner,
                                              const std::vector<std::string>& events = {},
                                              size_t starts = 1) {
    runner = launch_command_runner(guard, home, events, {}, "overlay");
    if (!wait_for_log(home.log_path(), kStarted, kStartTimeout, starts)) {
        ADD_FAILURE() << "no start in the log:\n" << read_file(home.log_path());
        return std::nullopt;
    }
    return wait_for_window(display, runner.process->pid, kMainTitle);
}

// Types `text` with real keys into the main page's field `selector`, which a
// click has just given the focus, and waits until the field holds all of it:
// the page takes the keys in its own time, and a click elsewhere before it
// has would take the rest.
inline ::testing::AssertionResult type_into_clicked_field(CommandRunner& runner, Display* display,
                                                          std::string_view selector, std::string_view text) {
    if (!wait_until(
            [&] { return page_element(runner, "main", std::string(selector) + ":focus").has_value(); })) {
        return ::testing::AssertionFailure() << selector << " did not take the focus";
    }
    type_text(display, text);
    std::string value;
    const bool typed = wait_until([&] {
        const auto field = page_element(runner, "main", selector);
        value = field ? (*field)["value"].get<std::string>() : "";
        return value == text;
    });
    if (!typed) return ::testing::AssertionFailure() << selector << " holds \"" << value << "\"";
    return ::testing::AssertionSuccess();
}

}  // namespace murmo::test
