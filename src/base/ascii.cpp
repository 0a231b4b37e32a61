/*
 * Folds A to Z byte by byte and leaves other bytes alone, so multi-byte UTF-8 characters pass
 * through unchanged.
 */
#include "base/ascii.h"

#include <algorithm>

namespace murmo {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = ascii_lower(c);
    }
    return lowered;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Texts of different lengths are unequal, so a prefix does not match.
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace murmo
