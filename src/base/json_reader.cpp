#include "base/json_reader.h"

#include <cstring>

#include "base/utf8.h"

namespace murmo {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Past the quote that closes a string whose first character is at `from`,
// or `end` when none does. A quote is escaped by an odd run of backslashes.
const char* past_string(const char* from, const char* end) {
    for (const char* at = from;;) {
        const auto* quote =
            static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
        if (quote == nullptr) return end;
        const char* run = quote;
        while (run > at && run[-1] == '\\') --run;
        at = quote + 1;
        if ((quote - run) % 2 == 0) return at;
    }
}

}  // namespace

bool json_nesting_within(std::string_view text, std::size_t max_levels) {
    std::size_t open = 0;
    const char* const end = text.data() + text.size();
    for (const char* at = text.data(); at < end;) {
        switch (*at++) {
            case '"':
                at = past_string(at, end);
                break;
            case '[':
            case '{':
                if (++open > max_levels) return false;
                break;
            case ']':
            case '}':
                // A closing bracket too many is the reader's fault to find.
                if (open > 0) --open;
                break;
            default:
                break;
        }
    }
    return true;
}

bool fit_for_json_reader(std::string_view text) {
    // The nesting first: a text of brackets alone stops it within a few bytes.
    return json_nesting_within(text) && !text.starts_with(kUtf8ByteOrderMark) &&
           text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

}  // namespace murmo
