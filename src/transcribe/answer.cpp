/*
 * Turns the bytes of an answer into a result record, an error string or plain UTF-8 text. The two
 * JSON decoders parse under strict rules, accept an object or an array, and give nullopt for a
 * wrong shape or type instead of a partly filled value. The text decoder does not refuse input: it
 * picks a charset from a byte-order mark, then from the Content-Type label, then falls back to
 * UTF-8. No state is kept between calls.
 */
#include "transcribe/answer.h"

#include <array>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"
#include "config/strict_json.h"

namespace murmo {
namespace {

using nlohmann::json;

// These names serve twice: the parser gets them as the members that may not repeat, and the
// decoder requires each to be present.
constexpr std::array<std::string_view, 4> kResultMembers = {"raw_text", "final_text", "duration_ms",
                                                            "whisper_only"};
constexpr std::array<std::string_view, 1> kErrorMembers = {"error"};
constexpr std::size_t kResultArrayLength = 4;

// Accepts whole numbers from zero up to the uint64_t limit. A negative number, a fraction, or a
// float such as 12.0 returns false and leaves `out` untouched.
bool read_duration(const json& value, uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
        return true;
    }
    // "-0" is an integer of value zero, which fits.
    if (value.is_number_integer() && value.get<int64_t>() == 0) {
        out = 0;
        return true;
    }
    return false;
}

// Shared by the object and array forms. Types are checked before any get, which would throw on a
// mismatch. The duration is written during that check, but a failure discards the whole result.
std::optional<TranscriptionResult> result_from_values(const json& raw_text, const json& final_text,
                                                      const json& duration_ms, const json& whisper_only) {
    TranscriptionResult result;
    if (!raw_text.is_string() || !final_text.is_string() || !whisper_only.is_boolean() ||
        !read_duration(duration_ms, result.duration_ms)) {
        return std::nullopt;
    }
    result.raw_text = raw_text.get<std::string>();
    result.final_text = final_text.get<std::string>();
    result.whisper_only = whisper_only.get<bool>();
    return result;
}

// Encodings an error answer may come in, by the labels browsers accept for them.
enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

// Labels in these tables are lower-case and compared exactly, so a label must be lower-cased
// before the lookup, as charset_label does.
constexpr std::array<std::string_view, 6> kUtf8Labels = {
    "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
constexpr std::array<std::string_view, 2> kUtf16BeLabels = {"unicodefffe", "utf-16be"};
constexpr std::array<std::string_view, 7> kUtf16LeLabels = {
    "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
// Latin-1 and ASCII are read as windows-1252, their common superset.
constexpr std::array<std::string_view, 17> kWindows1252Labels = {
    "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
    "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
    "us-ascii",       "windows-1252", "x-cp1252"};

// windows-1252's characters for the bytes 0x80 to 0x9F; the rest equal their byte.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

template <std::size_t N>
bool is_one_of(std::string_view label, const std::array<std::string_view, N>& labels) {
    for (std::string_view known : labels) {
        if (known == label) return true;
    }
    return false;
}

std::string_view trim_ascii_space(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The "charset" parameter of a Content-Type value, lower-cased, or empty.
std::string charset_label(std::string_view content_type) {
    // What precedes the first semicolon is the media type and is skipped. From "text/html;
    // charset=Latin1" the loop takes " charset=Latin1" and returns "latin1". The first charset
    // parameter wins, even with an empty value.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const std::size_t next = content_type.find(';', at + 1);
        // Both semicolons are left out; for the last parameter, npos as the length takes the rest.
        std::string_view parameter =
            content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos) {
            if (equals_ignoring_ascii_case(trim_ascii_space(parameter.substr(0, equals)), "charset")) {
                std::string_view value = trim_ascii_space(parameter.substr(equals + 1));
                // At least two characters are needed, or a lone quote would count as both ends and
                // the length would wrap below zero.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                // Trimmed again because spaces may also stand inside the quotes.
                return ascii_lowercase(trim_ascii_space(value));
            }
        }
        at = next;
    }
    return {};
}

Charset charset_named(std::string_view label) {
    if (is_one_of(label, kUtf8Labels)) return Charset::Utf8;
    if (is_one_of(label, kUtf16LeLabels)) return Charset::Utf16Le;
    if (is_one_of(label, kUtf16BeLabels)) return Charset::Utf16Be;
    if (is_one_of(label, kWindows1252Labels)) return Charset::Windows1252;
    // Also reached with the empty label of a Content-Type that names no charset.
    return Charset::Utf8;  // an unknown label
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit_at = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? static_cast<char32_t>((first << 8) | second)
                          : static_cast<char32_t>((second << 8) | first);
    };
    const auto is_lead = [](char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
    const auto is_trail = [](char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
    std::size_t i = 0;
    // The bound guarantees both bytes of a unit, so an odd last byte is left for after the loop.
    while (i + 1 < bytes.size()) {
        const char32_t unit = unit_at(i);
        i += 2;
        if (is_lead(unit) && i + 1 < bytes.size() && is_trail(unit_at(i))) {
            // Each half of a surrogate pair carries ten bits. For D83D DE00 this is 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
            i += 2;
        } else if (is_lead(unit) || is_trail(unit)) {
            // Only the unpaired unit is consumed, so the unit after it is still decoded on its
            // own.
            append_utf8(out, kReplacementCharacter);
        } else {
            append_utf8(out, unit);
        }
    }
    if (i < bytes.size()) append_utf8(out, kReplacementCharacter);  // half a code unit
    return out;
}

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Plain char may be signed, and a negative value would miss the range test below. Byte
        // 0x80 maps to U+20AC through the table, while 0xE9 stays U+00E9.
        const auto byte = static_cast<unsigned char>(c);
        append_utf8(out, (byte >= 0x80 && byte <= 0x9F) ? kWindows1252High.at(byte - 0x80) : char32_t{byte});
    }
    return out;
}

}  // namespace

std::optional<TranscriptionResult> decode_transcription_result(std::string_view body) {
    const StrictJsonRules rules{RepeatedMembers::RefusedAtTop, kResultMembers};
    const std::optional<json> document = parse_strict_json(body, rules);
    if (!document) return std::nullopt;
    if (document->is_object()) {
        // Checked up front because at() throws for a missing member.
        for (std::string_view name : kResultMembers) {
            if (!document->contains(name)) return std::nullopt;
        }
        return result_from_values(document->at("raw_text"), document->at("final_text"),
                                  document->at("duration_ms"), document->at("whisper_only"));
    }
    // The array form has no names, so its length must match exactly and position alone gives the
    // meaning.
    if (document->is_array() && document->size() == kResultArrayLength) {
        return result_from_values(document->at(0), document->at(1), document->at(2), document->at(3));
    }
    return std::nullopt;
}

std::optional<std::string> decode_edge_function_error(std::string_view text) {
    const StrictJsonRules rules{RepeatedMembers::RefusedAtTop, kErrorMembers};
    const std::optional<json> document = parse_strict_json(text, rules);
    if (!document) return std::nullopt;
    // Points into `document`, which lives until the string is copied out. It stays null when
    // neither accepted shape matches.
    const json* error = nullptr;
    if (document->is_object() && document->contains("error")) error = &document->at("error");
    if (document->is_array() && document->size() == 1) error = &document->at(0);
    if (error == nullptr || !error->is_string()) return std::nullopt;
    return error->get<std::string>();
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(body.substr(3));
    // The mark is U+FEFF, so FE first means the high byte comes first, and FF first means the low
    // byte does.
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
    switch (charset_named(charset_label(content_type))) {
        case Charset::Utf16Le:
            return decode_utf16(body, false);
        case Charset::Utf16Be:
            return decode_utf16(body, true);
        case Charset::Windows1252:
            return decode_windows_1252(body);
        case Charset::Utf8:
            break;
    }
    return to_valid_utf8(body);
}

}  // namespace murmo
