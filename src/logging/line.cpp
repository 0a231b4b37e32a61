/*
 * Builds the text of a log record: UTC time, level and optional target in brackets, then the
 * message. format_line appends the pieces in order to one string, which the helpers extend in
 * place. Nothing is kept between calls.
 */
#include "logging/line.h"

#include <fmt/format.h>

namespace murmo::logging {
namespace {

constexpr long kNanosPerMilli = 1'000'000;
constexpr int kTmYearBase = 1900;
constexpr std::string_view kContinuationIndent = "    ";
// Brackets, time, level and colour codes: enough that formatting allocates once.
constexpr std::size_t kLineOverhead = 64;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

// Every word is padded to five characters, so what follows the level starts in the same column.
std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN ";
        case Level::Info:
            return "INFO ";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF  ";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";  // red
        case Level::Warn:
            return "\x1b[33m";  // yellow
        case Level::Info:
            return "\x1b[32m";  // green
        case Level::Debug:
            return "\x1b[34m";  // blue
        case Level::Trace:
            return "\x1b[36m";  // cyan
        case Level::Off:
            break;
    }
    return "";
}

void append_coloured(std::string& line, std::string_view text, std::string_view colour, bool on) {
    if (on) line += colour;
    line += text;
    if (on) line += kReset;
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions. Milliseconds are cut, not
// rounded: 1'999'999 ns gives 001.
void append_time(std::string& line, const timespec& now) {
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                   utc.tm_year + kTmYearBase, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, now.tv_nsec / kNanosPerMilli);
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        const timespec& now) {
    std::string line;
    // With colour on, the fixed parts take 60 bytes; each line break inside the message adds four
    // more.
    line.reserve(message.size() + target.size() + kLineOverhead);
    append_coloured(line, "[", kDim, colour);
    append_time(line, now);
    line += ' ';
    append_coloured(line, level_word(level), level_colour(level), colour);
    if (!target.empty()) {
        line += ' ';
        line += target;
    }
    append_coloured(line, "]", kDim, colour);
    line += ' ';
    // Indenting after a line break sets continuation lines apart from new records, which start
    // with a bracket: "a\nb" puts b behind four spaces.
    for (char c : message) {
        line += c;
        if (c == '\n') line += kContinuationIndent;
    }
    line += '\n';
    return line;
}

}  // namespace murmo::logging
