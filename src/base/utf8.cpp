/*
 * Decodes, checks, repairs, counts and cuts UTF-8 held in byte strings. decode_code_point holds
 * the rules for well-formed input; validation, counting and repair call it on the front of a
 * shrinking view and drop the length it reports, which is at least one, so their loops end on any
 * bytes. append_utf8 does the encoding for both the repair and the Latin-1 conversion.
 */
#include "base/utf8.h"

namespace murmo {
namespace {

constexpr unsigned char kLowestContinuation = 0x80;
constexpr unsigned char kHighestContinuation = 0xBF;
constexpr unsigned char kContinuationMask = 0xC0;

bool is_continuation(unsigned char byte) {
    // Continuation bytes have the form 10xxxxxx, and the mask keeps those top two bits.
    return (byte & kContinuationMask) == kLowestContinuation;
}

}  // namespace

DecodedCodePoint decode_code_point(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t continuations = 0;
    char32_t value = 0;
    // The bounds of the first continuation byte rule out overlong forms,
    // surrogates and code points past U+10FFFF.
    unsigned char low = kLowestContinuation;
    unsigned char high = kHighestContinuation;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        value = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        value = lead & 0x0FU;
        // E0 with a next byte below A0 would encode something under U+0800, which fits two bytes;
        // ED with one above 9F would give a surrogate.
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        value = lead & 0x07U;
        // F0 90 begins at U+10000 and F4 8F ends at U+10FFFF, the limits of four-byte forms.
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        // A stray continuation byte or an impossible lead byte: the default result is one invalid
        // byte.
        return {};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < continuations; ++i) {
        if (length >= text.size()) {
            return {kReplacementCharacter, length, false};
        }
        const auto byte = static_cast<unsigned char>(text[length]);
        if (byte < low || byte > high) {
            // The offending byte is not counted, so the next call starts at it: E2 82 41 gives a
            // broken piece of length 2, and 41 is then read as "A".
            return {kReplacementCharacter, length, false};
        }
        // Each byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte & 0x3FU);
        ++length;
        // The narrowed bounds hold for the first continuation byte alone.
        low = kLowestContinuation;
        high = kHighestContinuation;
    }
    return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const DecodedCodePoint decoded = decode_code_point(text);
        if (!decoded.valid) {
            return false;
        }
        text.remove_prefix(decoded.length);
    }
    return true;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decode_code_point(text).length);
        ++count;
    }
    return count;
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < kFirstAstralCodePoint) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // Only a starting size: one broken byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const DecodedCodePoint decoded = decode_code_point(bytes);
        if (decoded.valid) {
            out.append(bytes.substr(0, decoded.length));
        } else {
            append_utf8(out, kReplacementCharacter);
        }
        bytes.remove_prefix(decoded.length);
    }
    return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string utf8;
    utf8.reserve(latin1.size());
    for (const char c : latin1) {
        // Latin-1 values equal their code points, so E9 becomes C3 A9. Without the cast, a signed
        // char would turn negative and then into a huge code point.
        append_utf8(utf8, static_cast<unsigned char>(c));
    }
    return utf8;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t cut = max_bytes;
    // text[cut] is the first byte left out; if it continues a sequence, the cut moves back to that
    // sequence's lead byte. For 61 C3 A9 and a limit of 2, the cut goes from 2 to 1.
    while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) {
        --cut;
    }
    return text.substr(0, cut);
}

}  // namespace murmo
