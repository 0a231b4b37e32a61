/*
 * Rebuilds a text code point by code point, copying, replacing or dropping each one; the order of
 * the branches matters, since tab and line feed are themselves controls.
 */
#include "hotkey/pastable_text.h"

#include "base/utf8.h"

namespace murmo {
namespace {

constexpr char32_t kTab = U'\t';
constexpr char32_t kLineFeed = U'\n';
constexpr char32_t kVerticalTab = U'\v';
constexpr char32_t kFormFeed = U'\f';
constexpr char32_t kCarriageReturn = U'\r';
constexpr char32_t kNextLine = 0x85;
constexpr char32_t kLastC0 = 0x1F;
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;

bool is_control(char32_t c) {
    return c <= kLastC0 || c == kDelete || (c >= kFirstC1 && c <= kLastC1);
}

// Asked only about controls that are not kept; line feed is absent because the caller has already
// copied it.
bool is_line_break_control(char32_t c) {
    return c == kVerticalTab || c == kFormFeed || c == kCarriageReturn || c == kNextLine;
}

}  // namespace

std::string pastable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const DecodedCodePoint point = decode_code_point(text.substr(at));
        const std::string_view bytes = text.substr(at, point.length);
        at += point.length;
        if (!point.valid) {
            append_utf8(out, kReplacementCharacter);
        } else if (point.value == kTab || point.value == kLineFeed || !is_control(point.value)) {
            out += bytes;
        } else if (is_line_break_control(point.value)) {
            out += '\n';
            // `at` is already past the carriage return, so this skips the line feed of a pair:
            // "a\r\nb" gives "a\nb", while "\r\r\n" gives two line feeds.
            if (point.value == kCarriageReturn && at < text.size() && text[at] == '\n') ++at;
        }
    }
    return out;
}

}  // namespace murmo
