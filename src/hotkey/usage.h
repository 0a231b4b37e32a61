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

// The Monday of `day`'s week. The days before the first Monday (1970-01-05)
// give 0 rather than a Monday before the epoch, which would wrap around.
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

// The stored count (or the one add_usage keeps for the disk) when it belongs
// to the current week, else 0.
std::uint64_t words_this_week();

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

// `text` without White_Space at either end. Bytes that are not UTF-8 count as
// text, never as white space.
std::string_view trim_white_space(std::string_view text);

// The maximal runs of characters that are not White_Space; punctuation
// belongs to the word it touches.
std::uint64_t count_words(std::string_view text);

// Adds the words of one transcription to the current week, rewrites
// "usage.json" and gives the week's new total. A failure to write is ignored:
// the total is given all the same. Concurrent calls are serialised, so no
// update loses another's words.
std::uint64_t record_usage(std::string_view text);

// record_usage in two halves, so that a dictation can announce its total and
// paste before it waits for the disk. add_usage gives the new total at once
// and keeps it in memory until save_usage writes it; until then every other
// update and words_this_week start from the kept total, not from the file.
std::uint64_t add_usage(std::string_view text);
// Writes the kept total, if any. A failed write drops it: the next update
// starts again from whatever the file then holds.
void save_usage();

}  // namespace murmo
