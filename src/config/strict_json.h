#pragma once
// The one reader for the small JSON data files: a text is either exactly one
// JSON value or nothing. Callers check the shape and kinds on the document.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

namespace murmo {

// Where a member name given twice in one object refuses the whole text.
// Where it is allowed, the object keeps the last value given.
enum class RepeatedMembers {
    Refused,                    // in every object
    RefusedAtTop,               // only in the top-level object
    RefusedInTopArrayElements,  // only in the objects that are elements of a top-level array
    Allowed,
};

struct StrictJsonRules {
    RepeatedMembers repeated = RepeatedMembers::Refused;
    // When not empty, only these names are refused when repeated.
    std::span<const std::string_view> watched_names = {};
};

// Read with read_json_document (base/json_reader.h). Refuses text that is
// not fit for the reader (not UTF-8, a byte-order mark, a NUL byte, nesting
// deeper than kMaxJsonNesting), has anything but JSON white space after the
// value, holds a comment, or repeats a member name as `rules` forbid.
// Numbers keep the kind the text gave them: a non-negative integer is
// unsigned, a negative one signed, and anything with a fraction, an exponent
// or beyond 64 bits a float.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, const StrictJsonRules& rules = {});

// An integer of such a document within the signed 64-bit range; none for any
// other value.
std::optional<int64_t> json_signed_integer(const nlohmann::json& value);

}  // namespace murmo
