/*
 * Turns a comma-separated filter text into directives and decides by them which log lines pass.
 * parse_filter cuts the text into pieces and keeps one directive per target; filter_allows then
 * lets the longest matching target decide. The comparisons need the numeric values of Level to
 * rise from Off to Trace.
 */
#include "logging/filter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ascii.h"

namespace murmo::logging {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> kLevelNames{{
    {"off", Level::Off},
    {"error", Level::Error},
    {"warn", Level::Warn},
    {"info", Level::Info},
    {"debug", Level::Debug},
    {"trace", Level::Trace},
}};

// Without any usable directive, errors still reach the log.
constexpr Level kFallbackLevel = Level::Error;

std::string_view trim(std::string_view text) {
    // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<Directive> parse_directive(std::string_view piece) {
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
        // A level alone covers every target; anything else names a target
        // that is wanted in full.
        if (auto level = parse_level(piece)) return Directive{"", *level};
        return Directive{std::string(piece), Level::Trace};
    }
    // "=warn" leaves an empty target, which covers everything just as a bare "warn" does.
    auto target = trim(piece.substr(0, equals));
    auto level_text = trim(piece.substr(equals + 1));
    // In "a=b=c" the level part is "b=c", so the piece is dropped.
    if (level_text.find('=') != std::string_view::npos) return std::nullopt;
    // "net=" means the same as "net" alone: everything down to Trace.
    if (level_text.empty()) return Directive{std::string(target), Level::Trace};
    auto level = parse_level(level_text);
    if (!level) return std::nullopt;
    return Directive{std::string(target), *level};
}

// A later directive for the same target replaces the earlier one.
void add_directive(std::vector<Directive>& directives, Directive directive) {
    // With each target held once, two matching directives can't have equal length, so
    // filter_allows never meets a tie.
    auto same = std::ranges::find(directives, directive.target, &Directive::target);
    if (same != directives.end()) {
        same->level = directive.level;
    } else {
        directives.push_back(std::move(directive));
    }
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    for (const auto& [name, level] : kLevelNames) {
        if (equals_ignoring_ascii_case(text, name)) return level;
    }
    return std::nullopt;
}

std::vector<Directive> parse_filter(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        auto comma = text.find(',');
        // Without a comma, substr(0, npos) takes all the remaining text as the last piece.
        auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            if (auto directive = parse_directive(piece)) add_directive(directives, std::move(*directive));
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A lone "off" is a usable directive, so it does not bring in the fallback.
    if (directives.empty()) directives.push_back(Directive{"", kFallbackLevel});
    return directives;
}

bool filter_allows(const std::vector<Directive>& directives, Level level, std::string_view target) {
    const Directive* decisive = nullptr;
    for (const auto& directive : directives) {
        // A plain prefix test: "net" also covers "network", and an empty target matches
        // everything.
        if (!target.starts_with(directive.target)) continue;
        // With "warn,net=debug", an Info line for "net::http" matches both; "net" is longer than
        // the empty target, so the line passes.
        if (decisive == nullptr || directive.target.size() > decisive->target.size()) decisive = &directive;
    }
    // A target that no directive matches is refused at every level.
    return decisive != nullptr && static_cast<int>(level) <= static_cast<int>(decisive->level);
}

Level most_verbose_level(const std::vector<Directive>& directives) {
    Level most = Level::Off;
    for (const auto& directive : directives) {
        // The result is an upper bound: a line more verbose than it is refused for every target,
        // while one within it still needs filter_allows.
        if (static_cast<int>(directive.level) > static_cast<int>(most)) most = directive.level;
    }
    return most;
}

}  // namespace murmo::logging
