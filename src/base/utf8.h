#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murmo {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr char32_t kFirstAstralCodePoint = 0x10000;

// One code point read from the start of some bytes.
struct DecodedCodePoint {
    char32_t value = kReplacementCharacter;
    // Bytes taken. An ill-formed sequence takes its longest well-formed
    // beginning (its maximal ill-formed subsequence), at least one byte, so
    // that each broken piece reads as one U+FFFD, as browsers read it.
    std::size_t length = 1;
    bool valid = false;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// `text` must not be empty.
DecodedCodePoint decode_code_point(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Each broken piece counts as the one U+FFFD it reads as.
std::size_t count_code_points(std::string_view text);

// `code_point` must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Well-formed text: each maximal ill-formed subsequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

std::string latin1_to_utf8(std::string_view latin1);

// The longest beginning of `text` of at most `max_bytes` bytes that does not
// stop inside a multi-byte sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace murmo
