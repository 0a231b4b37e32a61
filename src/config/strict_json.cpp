#include "config/strict_json.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace murmo {
namespace {

// The depth the parser reports for a member name of the top-level object,
// and of an object that is an element of the top-level array.
constexpr int kTopLevelMemberDepth = 1;
constexpr int kTopArrayElementMemberDepth = 2;

bool watched(const StrictJsonRules& rules, std::string_view name) {
    return rules.watched_names.empty() || std::find(rules.watched_names.begin(), rules.watched_names.end(),
                                                    name) != rules.watched_names.end();
}

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text, const StrictJsonRules& rules) {
    using json = nlohmann::json;
    // A built object keeps only the last value of a repeated name, so the
    // names are followed as they are read: one set per object still open.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    bool top_is_array = false;
    const JsonObserver<json> follow = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::array_start:
                top_is_array = top_is_array || depth == 0;
                break;
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                open_objects.pop_back();
                break;
            case json::parse_event_t::key: {
                const std::string& name = parsed.get_ref<const std::string&>();
                const bool checked =
                    rules.repeated == RepeatedMembers::Refused ||
                    (rules.repeated == RepeatedMembers::RefusedAtTop && depth == kTopLevelMemberDepth) ||
                    (rules.repeated == RepeatedMembers::RefusedInTopArrayElements &&
                     depth == kTopArrayElementMemberDepth && top_is_array);
                return !checked || !watched(rules, name) || open_objects.back().insert(name).second;
            }
            default:
                break;
        }
        return true;
    };
    return read_json_document(text, follow);
}

std::optional<int64_t> json_signed_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    return std::nullopt;
}

}  // namespace murmo
