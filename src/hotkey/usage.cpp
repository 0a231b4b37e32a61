#include "hotkey/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/private_file.h"
#include "base/utf8.h"
#include "config/data_files.h"
#include "config/paths.h"
#include "config/strict_json.h"

namespace murmo {
namespace {

constexpr std::int64_t kSecondsPerDay = std::int64_t{24} * 60 * 60;
// 1970-01-01 was a Thursday: (day + 3) mod 7 is how far `day` lies past its Monday.
constexpr std::uint64_t kThursdayToMondayOffset = 3;
constexpr std::uint64_t kDaysPerWeek = 7;

constexpr std::string_view kWeekMember = "week";
constexpr std::string_view kWordsMember = "words";
constexpr std::size_t kArrayFormLength = 2;
// Each counter once; other top-level names may repeat, and nothing inside
// an ignored member is judged.
constexpr std::array<std::string_view, 2> kCounterMembers = {kWeekMember, kWordsMember};

// A non-negative integer; "-0" is read as a signed 0 and is not negative.
std::optional<std::uint64_t> counter(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return static_cast<std::uint64_t>(number);
        }
    }
    return std::nullopt;
}

// Calls `visit(is_white_space, offset, length)` for each code point of `text`.
// A broken sequence reads as U+FFFD, so a mangled blank never counts as
// white space.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit visit) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const DecodedCodePoint decoded = decode_code_point(text.substr(offset));
        visit(is_white_space(decoded.value), offset, decoded.length);
        offset += decoded.length;
    }
}

// Held from reading the week's count to keeping the new one, so that two
// dictations processed at once both keep their words.
std::mutex& usage_update_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The newest total, from add_usage until save_usage has written it. Under
// usage_update_mutex.
std::optional<Usage>& unsaved_usage() {
    static std::optional<Usage> unsaved;
    return unsaved;
}

// One write at a time, each of the newest total: an older total can never
// land after a newer one.
std::mutex& usage_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

Usage load_usage_from(const std::filesystem::path& path) {
    const auto text = read_small_file(path);
    if (!text) {
        return {};
    }
    return parse_usage(*text).value_or(Usage{});
}

// Under usage_update_mutex.
Usage kept_or_stored_usage() {
    return unsaved_usage() ? *unsaved_usage() : load_usage_from(usage_path());
}

std::string serialise_usage(const Usage& usage) {
    return fmt::format(R"({{"week":{},"words":{}}})", usage.week, usage.words);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::optional<std::uint64_t> counter_member(const nlohmann::json& object, std::string_view name) {
    const auto member = object.find(name);
    if (member == object.end()) {
        return std::nullopt;
    }
    return counter(*member);
}

}  // namespace

std::uint64_t day_number(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    if (seconds < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(seconds / kSecondsPerDay);
}

std::uint64_t week_of_day(std::uint64_t day) {
    const std::uint64_t days_since_monday = (day + kThursdayToMondayOffset) % kDaysPerWeek;
    return day < days_since_monday ? 0 : day - days_since_monday;
}

std::uint64_t current_week() {
    return week_of_day(day_number(std::chrono::system_clock::now()));
}

std::optional<Usage> parse_usage(std::string_view text) {
    const std::optional<nlohmann::json> document = parse_strict_json(
        text, {.repeated = RepeatedMembers::RefusedAtTop, .watched_names = kCounterMembers});
    if (!document) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> week;
    std::optional<std::uint64_t> words;
    if (document->is_array()) {
        if (document->size() != kArrayFormLength) {
            return std::nullopt;
        }
        week = counter((*document)[0]);
        words = counter((*document)[1]);
    } else if (document->is_object()) {
        week = counter_member(*document, kWeekMember);
        words = counter_member(*document, kWordsMember);
    }
    if (!week || !words) {
        return std::nullopt;
    }
    return Usage{*week, *words};
}

Usage load_usage() {
    return load_usage_from(usage_path());
}

std::uint64_t words_this_week() {
    Usage stored;
    {
        std::lock_guard lock(usage_update_mutex());
        stored = kept_or_stored_usage();
    }
    return stored.week == current_week() ? stored.words : 0;
}

bool is_white_space(char32_t code_point) {
    switch (code_point) {
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return (code_point >= 0x0009 && code_point <= 0x000D) ||
                   (code_point >= 0x2000 && code_point <= 0x200A);
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_code_point(text, [&](bool white, std::size_t offset, std::size_t length) {
        if (!white) {
            begin = std::min(begin, offset);
            end = offset + length;
        }
    });
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for_each_code_point(text, [&](bool white, std::size_t, std::size_t) {
        if (!white && !in_word) {
            ++words;
        }
        in_word = !white;
    });
    return words;
}

std::uint64_t add_usage(std::string_view text) {
    const std::uint64_t words = count_words(text);
    std::lock_guard lock(usage_update_mutex());
    const std::uint64_t week = current_week();
    const Usage stored = kept_or_stored_usage();
    const std::uint64_t total = stored.week == week ? saturating_add(stored.words, words) : words;
    unsaved_usage() = Usage{week, total};
    return total;
}

void save_usage() {
    std::lock_guard write_lock(usage_write_mutex());
    std::optional<Usage> newest;
    {
        std::lock_guard lock(usage_update_mutex());
        newest = unsaved_usage();
    }
    if (!newest) return;
    const std::filesystem::path path = usage_path();
    ensure_private_folder(path.parent_path());
    // The total was announced whether or not it reaches the disk.
    static_cast<void>(write_private_file(path, serialise_usage(*newest)));
    std::lock_guard lock(usage_update_mutex());
    // A newer total added meanwhile is the next write's.
    if (unsaved_usage() == newest) unsaved_usage().reset();
}

std::uint64_t record_usage(std::string_view text) {
    const std::uint64_t total = add_usage(text);
    save_usage();
    return total;
}

}  // namespace murmo
