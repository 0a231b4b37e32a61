/*
 * Turns a release server's answer body into a checked ReleaseManifest in two steps, each stopping
 * at its first error. parse_manifest_json parses the JSON and, through Collector, records repeated
 * member names, which the finished document can no longer show. read_release_manifest then
 * consults that record before it reads an object's members, and walks them in the order written.
 * The helpers in between check one value each and hand their errors up unchanged.
 * is_rfc3339_date_time and describe_manifest keep no state and can be called on their own.
 */
#include "updater/manifest.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/json_reader.h"
#include "base/utf8.h"
#include "updater/url.h"

namespace murmo::updater {
namespace {

using json = nlohmann::ordered_json;

// Error texts quote a string member only this far.
constexpr size_t kShownTextBytes = 64;

constexpr std::string_view kVersion = "version";
constexpr std::string_view kVersionAlias = "name";
constexpr std::string_view kNotes = "notes";
constexpr std::string_view kPubDate = "pub_date";
constexpr std::string_view kPlatforms = "platforms";
constexpr std::string_view kUrl = "url";
constexpr std::string_view kSignature = "signature";

// Names the value's type for an error text and adds the value itself for scalars, so a 7 where
// text belongs reads "integer `7`". Arrays and objects give just their kind, which keeps the
// message short whatever they hold.
std::string shown_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<int64_t>());
        // Unsigned numbers need their own case: read as int64_t, a value above INT64_MAX would be
        // shown as a negative one.
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            const std::string_view shown = utf8_prefix(text, kShownTextBytes);
            // The ellipsis appears when the prefix is shorter than the text, so a string that fits
            // is quoted whole and without it.
            return fmt::format("string \"{}{}\"", shown, shown.size() < text.size() ? "…" : "");
        }
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(const json& value, std::string_view expected) {
    return make_error(fmt::format("invalid type: {}, expected {}", shown_value(value), expected));
}

Error missing(std::string_view name) {
    return make_error(fmt::format("missing field `{}`", name));
}

Error duplicate(std::string_view name) {
    return make_error(fmt::format("duplicate field `{}`", name));
}

// The repeated member of the object at `path` among `names`; any name when
// `names` is empty.
const RepeatedMember* repeated_at(const ManifestJson& parsed, const std::vector<std::string>& path,
                                  std::initializer_list<std::string_view> names) {
    for (const RepeatedMember& member : parsed.repeated) {
        if (member.path != path) continue;
        if (names.size() == 0) return &member;
        for (std::string_view name : names) {
            if (member.name == name) return &member;
        }
    }
    return nullptr;
}

Result<std::string> read_text(const json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

// The URL is parsed just to refuse a bad one. The parts are dropped and the text is returned as it
// was written.
Result<std::string> read_url(const json& value) {
    Result<std::string> text = read_text(value);
    if (!text) return text;
    Result<UrlParts> url = parse_absolute_url(*text);
    if (!url) return Error{url.error()};
    return std::move(*text);
}

Result<SemVer> read_version(const json& value) {
    Result<std::string> text = read_text(value);
    if (!text) return Error{text.error()};
    // `version` is a view into `*text`, which therefore has to live until parse_semver returns.
    // The loop below drops each leading lowercase "v", so "v1.2.3" and "vv1.2.3" both read as
    // 1.2.3, while "V1.2.3" goes to the parser as it is and fails there.
    std::string_view version = *text;
    while (version.starts_with('v')) version.remove_prefix(1);
    return parse_semver(version);
}

// Reads one platform's entry. `key` is needed for the path under which repeats inside this entry
// were recorded. Both members are required, and a null one fails as a wrong type instead of
// counting as absent; members with other names are ignored, even when repeated.
Result<InstallerEntry> read_entry(const ManifestJson& parsed, const std::string& key, const json& value) {
    if (!value.is_object()) return invalid_type(value, "an installer entry object");
    if (const RepeatedMember* twice =
            repeated_at(parsed, {std::string(kPlatforms), key}, {kUrl, kSignature})) {
        return duplicate(twice->name);
    }
    std::optional<std::string> url;
    std::optional<std::string> signature;
    for (const auto& [name, member] : value.items()) {
        if (name == kUrl) {
            Result<std::string> read = read_url(member);
            if (!read) return Error{read.error()};
            url = std::move(*read);
        } else if (name == kSignature) {
            Result<std::string> read = read_text(member);
            if (!read) return Error{read.error()};
            signature = std::move(*read);
        }
    }
    if (!url) return missing(kUrl);
    if (!signature) return missing(kSignature);
    return InstallerEntry{std::move(*url), std::move(*signature)};
}

// One bad entry fails the whole manifest, even if it is for a platform this program does not run
// on. An empty object is accepted and gives an empty list, which is not the same as no list:
// read_release_manifest then asks for no top-level "url" or "signature".
Result<std::vector<std::pair<std::string, InstallerEntry>>> read_platforms(const ManifestJson& parsed,
                                                                           const json& value) {
    if (!value.is_object()) return invalid_type(value, "a map of installer entries");
    // Two entries for one platform would leave it open which one is meant.
    if (const RepeatedMember* twice = repeated_at(parsed, {std::string(kPlatforms)}, {})) {
        return duplicate(twice->name);
    }
    std::vector<std::pair<std::string, InstallerEntry>> platforms;
    for (const auto& [key, entry] : value.items()) {
        Result<InstallerEntry> read = read_entry(parsed, key, entry);
        if (!read) return Error{read.error()};
        platforms.emplace_back(key, std::move(*read));
    }
    return platforms;
}

// Builds the document, noting every member name an object repeats.
struct Collector {
    // These three stacks grow and shrink together, one element per open container, so the same
    // index means the same container in each.
    std::vector<std::string> open_keys;                    // the key each open container sits under
    std::vector<std::set<std::string, std::less<>>> seen;  // per open container; arrays have an empty one
    std::vector<bool> in_array;
    // The parser reports a key before its value, so when a container opens inside an object this
    // is the key it belongs to. It is stale after a nested container closes, but the next key
    // replaces it before it is used again.
    std::string pending_key;
    // A name given three times in one object is recorded twice, once for each occurrence after the
    // first.
    std::vector<RepeatedMember> repeated;

    // The path of the innermost open object, when only objects enclose it.
    std::optional<std::vector<std::string>> object_path() const {
        // For a "url" repeated in a platform entry the stacks hold "", "platforms" and that
        // platform's key, which gives a path of the last two. The first element is skipped because
        // the outermost container sits under no key.
        std::vector<std::string> path;
        for (size_t i = 0; i < in_array.size(); ++i) {
            // An array has no names to build a path from, so repeats in objects below one are not
            // recorded.
            if (in_array[i]) return std::nullopt;
            if (i > 0) path.push_back(open_keys[i]);
        }
        return path;
    }

    bool on_event(json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The outermost container and array elements have no key of their own. An empty
                // string holds their place, so that the stacks stay equally long.
                open_keys.push_back(in_array.empty() || in_array.back() ? std::string() : pending_key);
                seen.emplace_back();
                in_array.push_back(event == json::parse_event_t::array_start);
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                open_keys.pop_back();
                seen.pop_back();
                in_array.pop_back();
                break;
            case json::parse_event_t::key: {
                pending_key = parsed.get<std::string>();
                // Key events come just inside an object, so `seen.back()` exists and belongs to
                // the object that is being read.
                if (!seen.back().insert(pending_key).second) {
                    if (auto path = object_path()) repeated.push_back({std::move(*path), pending_key});
                }
                break;
            }
            default:
                break;
        }
        // Returning true keeps the value in the document; false would tell the parser to discard
        // it.
        return true;
    }
};

}  // namespace

// Repeats are collected here but not refused: whether one matters depends on where it is, and
// read_release_manifest decides that. Whatever the reader refuses gives the same kBodyNotJson
// text.
Result<ManifestJson> parse_manifest_json(std::string_view body) {
    // The callback below holds a reference to this object, and the record is taken out of it after
    // the read has ended.
    Collector collector;
    // Nesting far deeper than a manifest's would also make the debug line's
    // printing recurse that deep: the reader refuses it.
    std::optional<json> document =
        read_json_document<json>(body, [&](int /*depth*/, json::parse_event_t event, json& value) {
            return collector.on_event(event, value);
        });
    if (!document) return make_error(std::string(kBodyNotJson));
    ManifestJson parsed;
    parsed.document = std::move(*document);
    parsed.repeated = std::move(collector.repeated);
    return parsed;
}

// Null counts as absent for each known member but the version, where it is a wrong type. Unknown
// members are ignored.
Result<ReleaseManifest> read_release_manifest(const ManifestJson& parsed) {
    const json& document = parsed.document;
    if (!document.is_object()) return invalid_type(document, "a release manifest object");
    // This comes before any value is read: the document holds one value per name, so the loop
    // below could not notice "version" written twice. The empty path stands for the top-level
    // object.
    if (const RepeatedMember* twice = repeated_at(
            parsed, {}, {kVersion, kVersionAlias, kNotes, kPubDate, kPlatforms, kUrl, kSignature})) {
        // A repeated "name" is reported as `version`, the field it fills.
        return duplicate(twice->name == kVersionAlias ? kVersion : std::string_view(twice->name));
    }
    ReleaseManifest manifest;
    bool has_version = false;
    for (const auto& [name, value] : document.items()) {
        if (name == kVersion || name == kVersionAlias) {
            // "name" stands for "version": both at once is one field twice.
            if (has_version) return duplicate(kVersion);
            Result<SemVer> version = read_version(value);
            if (!version) return Error{version.error()};
            manifest.version = std::move(*version);
            has_version = true;
        } else if (name == kNotes && !value.is_null()) {
            Result<std::string> notes = read_text(value);
            if (!notes) return Error{notes.error()};
            manifest.notes = std::move(*notes);
        } else if (name == kPubDate && !value.is_null()) {
            Result<std::string> date = read_text(value);
            if (!date) return Error{date.error()};
            if (!is_rfc3339_date_time(*date)) {
                return make_error(
                    fmt::format("invalid value: {}, expected an RFC 3339 date and time", shown_value(value)));
            }
            manifest.pub_date = std::move(*date);
        } else if (name == kPlatforms && !value.is_null()) {
            auto platforms = read_platforms(parsed, value);
            if (!platforms) return Error{platforms.error()};
            manifest.platforms = std::move(*platforms);
        } else if (name == kUrl && !value.is_null()) {
            Result<std::string> url = read_url(value);
            if (!url) return Error{url.error()};
            manifest.url = std::move(*url);
        } else if (name == kSignature && !value.is_null()) {
            Result<std::string> signature = read_text(value);
            if (!signature) return Error{signature.error()};
            manifest.signature = std::move(*signature);
        }
    }
    if (!has_version) return missing(kVersion);
    // Without a platform list the top-level pair is the sole source for the download, so both
    // become required. With a list they are optional, but were still checked above if given.
    if (!manifest.platforms) {
        if (!manifest.url) return make_error("the `url` field was not set on the updater response");
        if (!manifest.signature)
            return make_error("the `signature` field was not set on the updater response");
    }
    return manifest;
}

namespace {

// Reads exactly `count` digits from `at` into `value`, and fails without reading past the end if
// the text is too short. Callers ask for 2 or 4 digits, which an int holds easily; `value` is
// meaningful after success alone.
bool digits(std::string_view text, size_t at, size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` has to be 1 to 12, as it indexes the table.
int days_in_month(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // YYYY-MM-DDTHH:MM:SS
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return false;
    }
    // A leap second is written as :60.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        // At least one digit has to follow the dot, with no upper limit on how many.
        const size_t first_digit = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == first_digit) return false;
    }
    if (at >= text.size()) return false;
    if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
    int offset_hours = 0, offset_minutes = 0;
    // The sign and "hh:mm" take six characters and have to end the text. In
    // "2026-01-31T12:00:00.5+02:00" `at` is 21 at the sign and the size is 27. The size is
    // compared before `at + 3` is indexed.
    return (text[at] == '+' || text[at] == '-') && text.size() == at + 6 &&
           digits(text, at + 1, 2, offset_hours) && text[at + 3] == ':' &&
           digits(text, at + 4, 2, offset_minutes) && offset_hours <= 23 && offset_minutes <= 59;
}

// Notes appear as "yes" or "none" and platforms as their keys, so long texts, URLs and signatures
// stay out of the line. Doubled braces print as single ones: "{ version: 1.2.3, notes: yes,
// pub_date: none, platforms: none }".
std::string describe_manifest(const ReleaseManifest& manifest) {
    std::vector<std::string> keys;
    if (manifest.platforms) {
        for (const auto& [key, entry] : *manifest.platforms) keys.push_back(key);
    }
    return fmt::format("{{ version: {}, notes: {}, pub_date: {}, platforms: {} }}",
                       to_string(manifest.version), manifest.notes ? "yes" : "none",
                       manifest.pub_date.value_or("none"),
                       manifest.platforms ? fmt::format("[{}]", fmt::join(keys, ", ")) : "none");
}

}  // namespace murmo::updater
