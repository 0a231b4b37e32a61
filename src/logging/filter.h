#pragma once
// The level filter as pure functions, so it is tested without a sink.
// Internal to the logging module.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace murmo::logging {

// One piece of the filter: records whose target begins with `target` (an
// empty target matches every record) pass down to `level`.
struct Directive {
    std::string target;
    Level level = Level::Error;
};

// "off", "error", "warn", "info", "debug" or "trace", in any case.
std::optional<Level> parse_level(std::string_view text);

// Comma-separated directives; unreadable pieces are left out. Never empty:
// without any usable piece, errors of every target pass.
std::vector<Directive> parse_filter(std::string_view text);

// The longest matching target decides; no match drops the record.
bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target);

// The most verbose level any directive lets through.
Level most_verbose_level(const std::vector<Directive>& directives);

}  // namespace murmo::logging
