#pragma once
// The words dictated per week, kept in "usage.json". A week turns at Monday
// 00:00 UTC; only the current week's count matters, an older one reads as 0.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace murmo {

// Only reported beside the count; nothing is refused above it.
inline constexpr std::uint64_t kWeeklyWordLimit = 2000;

struct Usage {
    std::uint64_t week = 0;  // day number (since 1970-01-01) of the week's Monday
    std::uint64_t words = 0;

    bool operator==(const Usage&) const = default;
};

// Whole UTC days since 1970-01-01; a time before it counts as day 0.
std::uint64_t day_number(std::chrono::system_clock::time_point time);

// The Monday of `day`'s week, in unsigned arithmetic: the days before the
// first Monday (1970-01-05) wrap around below zero.
std::uint64_t week_of_day(std::uint64_t day);

// This week's Monday from the system clock.
std::uint64_t current_week();

// "usage.json" as a document: one object with "week" and "words" (each once,
// non-negative 64-bit integers, other keys ignored) or an array of exactly
// those two integers. Anything else gives none.
std::optional<Usage> parse_usage(std::string_view text);

// The stored usage; {0, 0} when the file is missing, unreadable or not such a
// document. Never writes.
Usage load_usage();

// The stored count when it belongs to the current week, else 0.
std::uint64_t words_this_week();

}  // namespace murmo
