/*
 * Parses, prints and orders semantic versions. parse_semver passes one Reader through the helpers
 * from left to right, each starting where the one before stopped, and returns the first error.
 * to_string writes the parts back with the same separators. compare_versions gives a total order
 * that counts build metadata as well, so versions that differ just there are not equal.
 */
#include "updater/semver.h"

#include <fmt/format.h>

#include <algorithm>

namespace murmo::updater {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty identifier is not numeric; all_of alone would say that it is.
bool is_numeric(std::string_view identifier) {
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// The character as an error text shows it: printable ASCII quoted, anything
// else as its byte value.
std::string shown_char(char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and would not print as two hex
    // digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02X}", byte);
}

// A position in a text that has to outlive it. peek() does not test for the end, so done() has to
// be asked first.
struct Reader {
    std::string_view text;
    size_t at = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return text[at]; }
};

// Leaves the reader on the first character after the digits. Signs and spaces are refused, as the
// first character has to be a digit.
Result<uint64_t> read_number(Reader& reader, std::string_view what) {
    if (reader.done()) return make_error(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(reader.peek())) {
        return make_error(
            fmt::format("unexpected character {} while parsing {}", shown_char(reader.peek()), what));
    }
    const size_t start = reader.at;
    uint64_t value = 0;
    while (!reader.done() && is_digit(reader.peek())) {
        const auto digit = static_cast<uint64_t>(reader.peek() - '0');
        // Tests for overflow before it can happen. With 1844674407370955161 read so far, a further
        // 5 gives exactly UINT64_MAX and passes, while for a 6 the limit drops to
        // 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return make_error(fmt::format("value of {} exceeds {}", what, UINT64_MAX));
        }
        value = value * 10 + digit;
        ++reader.at;
    }
    // "0" is fine, "01" and "00" are not. This runs after the loop, so a number that is also too
    // large is reported as too large.
    if (reader.at - start > 1 && reader.text[start] == '0') {
        return make_error(fmt::format("invalid leading zero in {}", what));
    }
    return value;
}

// `after` names the part just read, for the message: "1.2" fails with an unexpected end of input
// after the minor version number.
Result<void> expect_dot(Reader& reader, std::string_view after) {
    if (reader.done()) return make_error(fmt::format("unexpected end of input after {}", after));
    if (reader.peek() != '.') {
        return make_error(fmt::format("unexpected character {} after {}", shown_char(reader.peek()), after));
    }
    ++reader.at;
    return {};
}

// Dot-separated identifiers up to `stop` (or the end).
Result<std::vector<std::string>> read_identifiers(Reader& reader, char stop, std::string_view what,
                                                  bool numeric_leading_zero_allowed) {
    // On success the reader is at the end or on `stop`, which is left for the caller.
    std::vector<std::string> identifiers;
    for (;;) {
        const size_t start = reader.at;
        while (!reader.done() && is_identifier_char(reader.peek())) ++reader.at;
        const std::string_view identifier = reader.text.substr(start, reader.at - start);
        // Nothing was read: either a character that no identifier may have, or an empty segment.
        // "rc..1", "rc." and a bare "-" at the end are empty segments; "-_" is an unexpected
        // character.
        if (identifier.empty()) {
            if (!reader.done() && reader.peek() != '.' && reader.peek() != stop) {
                return make_error(
                    fmt::format("unexpected character {} in {}", shown_char(reader.peek()), what));
            }
            return make_error(fmt::format("empty identifier segment in {}", what));
        }
        // Applies to identifiers made of digits alone: as a pre-release "01" is refused, but "0"
        // and "0a" pass.
        if (!numeric_leading_zero_allowed && is_numeric(identifier) && identifier.size() > 1 &&
            identifier.front() == '0') {
            return make_error(fmt::format("invalid leading zero in {}", what));
        }
        identifiers.emplace_back(identifier);
        if (reader.done() || reader.peek() == stop) return identifiers;
        if (reader.peek() != '.') {
            return make_error(fmt::format("unexpected character {} in {}", shown_char(reader.peek()), what));
        }
        ++reader.at;
    }
}

// string_view's compare promises just a sign, not -1, 0 or 1.
std::strong_ordering order_of(int comparison) {
    if (comparison < 0) return std::strong_ordering::less;
    return comparison > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Numeric identifiers by value (their digits, leading zeros aside, as long
// numbers), below alphanumeric ones; alphanumeric ones by their bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a_numeric) {
        // Stripping zeros first lets the length decide, with no limit on the number's size: "007"
        // becomes "7" and is below "12", though it has more characters. For all zeros the search
        // finds nothing, and min turns that into an empty rest.
        std::string_view a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        std::string_view b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (a_digits.size() != b_digits.size()) return a_digits.size() <=> b_digits.size();
        // With equal lengths, comparing the digits as text is the same as comparing the numbers.
        if (const auto by_value = order_of(a_digits.compare(b_digits)); std::is_neq(by_value)) return by_value;
    }
    // Same value written differently ("01", "1"), or two alphanumeric ones.
    return order_of(a.compare(b));
}

// The first difference decides. If one list is the start of the other, the shorter is lower: "rc"
// comes before "rc.1".
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (const auto order = compare_identifier(a[i], b[i]); std::is_neq(order)) return order;
    }
    return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& identifiers) {
    return fmt::format("{}", fmt::join(identifiers, "."));
}

}  // namespace

// The whole text has to be a version, with all three numbers: "1.2.3-rc.1+45" gives 1, 2, 3, the
// pre-release {"rc", "1"} and the build {"45"}.
Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return make_error("empty string, expected a semver version");
    Reader reader{text};
    SemVer version;
    Result<uint64_t> major = read_number(reader, "major version number");
    if (!major) return Error{major.error()};
    version.major = *major;
    if (Result<void> dot = expect_dot(reader, "major version number"); !dot) return Error{dot.error()};
    Result<uint64_t> minor = read_number(reader, "minor version number");
    if (!minor) return Error{minor.error()};
    version.minor = *minor;
    if (Result<void> dot = expect_dot(reader, "minor version number"); !dot) return Error{dot.error()};
    Result<uint64_t> patch = read_number(reader, "patch version number");
    if (!patch) return Error{patch.error()};
    version.patch = *patch;

    if (!reader.done() && reader.peek() == '-') {
        ++reader.at;
        // "+" ends the pre-release, so the build test below finds it. That test also handles
        // "1.2.3+45", which has no pre-release.
        auto pre = read_identifiers(reader, '+', "pre-release identifier", false);
        if (!pre) return Error{pre.error()};
        version.pre_release = std::move(*pre);
    }
    if (!reader.done() && reader.peek() == '+') {
        ++reader.at;
        // No character separates anything after the build metadata, hence a NUL as `stop`. One in
        // the text ends the list too, but is then refused by the check for leftovers below.
        auto build = read_identifiers(reader, '\0', "build metadata", true);
        if (!build) return Error{build.error()};
        version.build = std::move(*build);
    }
    if (!reader.done()) {
        return make_error(
            fmt::format("unexpected character {} after patch version number", shown_char(reader.peek())));
    }
    return version;
}

std::string to_string(const SemVer& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre_release.empty()) text += "-" + joined(version.pre_release);
    if (!version.build.empty()) text += "+" + joined(version.build);
    return text;
}

// For example 1.0.0-rc.2 < 1.0.0-rc.10 < 1.0.0 < 1.0.0+1. Each step is reached when all before it
// were equal, so the order of the steps is the order of precedence.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
    if (const auto order = a.major <=> b.major; std::is_neq(order)) return order;
    if (const auto order = a.minor <=> b.minor; std::is_neq(order)) return order;
    if (const auto order = a.patch <=> b.patch; std::is_neq(order)) return order;
    // A pre-release comes before its release.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Both lists are empty or both are filled here; two empty ones compare equal and leave the
    // decision to the build metadata.
    if (const auto order = compare_lists(a.pre_release, b.pre_release); std::is_neq(order)) return order;
    // No build metadata ranks below any.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_lists(a.build, b.build);
}

}  // namespace murmo::updater
