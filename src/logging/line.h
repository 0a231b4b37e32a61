#pragma once
// The record line as a pure function of its parts and the time, so it is
// tested without a sink. Internal to the logging module.

#include <ctime>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace murmo::logging {

// One whole record line, line break included, stamped with `now` (UTC).
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        const timespec& now);

}  // namespace murmo::logging
