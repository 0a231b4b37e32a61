#pragma once
// The one place that catches everything: a thread body, a queued task or a
// callback that must not let an exception unwind into code that cannot take
// it (a C library's loop, the end of a thread).

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

namespace murmo {

// Runs `body`; true when it returned normally. An exception leaving it is
// swallowed and handed to `report`: with its what(), or with none when it is
// not a std::exception.
template <typename Body, typename Report>
bool run_catching(Body&& body, Report&& report) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& error) {
        std::forward<Report>(report)(std::optional<std::string_view>(error.what()));
    } catch (...) {
        std::forward<Report>(report)(std::optional<std::string_view>());
    }
    return false;
}

}  // namespace murmo
