#include "hotkey/usage.h"

#include <array>
#include <nlohmann/json.hpp>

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
    return day - ((day + kThursdayToMondayOffset) % kDaysPerWeek);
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
    const auto text = read_small_file(usage_path());
    if (!text) {
        return {};
    }
    return parse_usage(*text).value_or(Usage{});
}

std::uint64_t words_this_week() {
    const Usage stored = load_usage();
    return stored.week == current_week() ? stored.words : 0;
}

}  // namespace murmo
