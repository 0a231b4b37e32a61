/*
 * Reads the expiry out of an access token and decides whether it is time to renew. jwt_expiry cuts
 * out the token's second segment, decodes it to bytes and takes "exp" from the JSON found there; a
 * step that fails gives none. refresh_is_due turns that none into "renew now", so an unreadable
 * token counts as due. The functions keep no state, and the caller passes the time in.
 */
#include "refresh/jwt_expiry.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/strict_json.h"

namespace murmo {
namespace {

constexpr int kBitsPerCharacter = 6;
constexpr int kBitsPerByte = 8;

// The value of one character of the URL-safe base64 alphabet, or none.
std::optional<uint32_t> base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == '-') return 62U;
    if (c == '_') return 63U;
    return std::nullopt;
}

std::optional<std::string> decode_base64url_lenient(std::string_view text) {
    const std::size_t pad = text.find('=');
    if (pad != std::string_view::npos) text = text.substr(0, pad);
    std::string bytes;
    // Rounded down, so four characters reserve three bytes and a lone left-over character reserves
    // none.
    bytes.reserve(text.size() * kBitsPerCharacter / kBitsPerByte);
    uint32_t pending = 0;
    int pending_bits = 0;
    for (const char c : text) {
        const std::optional<uint32_t> value = base64url_value(c);
        if (!value) return std::nullopt;
        // "eyJ" brings 30, 50 and 9. After two characters pending is 30 * 64 + 50 = 1970 with 12
        // bits; the top 8 give 123, which is "{", and the low 4 bits (2) stay. The third makes 2 *
        // 64 + 9 = 137 with 10 bits, which gives 34, a double quote.
        pending = (pending << kBitsPerCharacter) | *value;
        pending_bits += kBitsPerCharacter;
        if (pending_bits >= kBitsPerByte) {
            pending_bits -= kBitsPerByte;
            bytes.push_back(static_cast<char>((pending >> pending_bits) & 0xFFU));
            // Drops the bits already written, so pending holds fewer than 8 bits between
            // characters and the shift cannot overflow.
            pending &= (1U << pending_bits) - 1U;
        }
    }
    return bytes;
}

}  // namespace

std::optional<int64_t> jwt_expiry(std::string_view jwt) {
    const std::size_t first_dot = jwt.find('.');
    if (first_dot == std::string_view::npos) return std::nullopt;
    std::string_view payload = jwt.substr(first_dot + 1);
    // Without a second dot, find gives npos and the rest of the token is the payload, so a token
    // of two segments is read too.
    payload = payload.substr(0, payload.find('.'));
    const std::optional<std::string> bytes = decode_base64url_lenient(payload);
    if (!bytes) return std::nullopt;
    // A claim given twice is read as its last value, as a plain JSON reader
    // takes it.
    const std::optional<nlohmann::json> claims =
        parse_strict_json(*bytes, {.repeated = RepeatedMembers::Allowed});
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto exp = claims->find("exp");
    if (exp == claims->end()) return std::nullopt;
    return json_signed_integer(*exp);
}

bool refresh_is_due(const std::optional<std::string>& jwt, int64_t now) {
    if (!jwt) return true;
    const std::optional<int64_t> expiry = jwt_expiry(*jwt);
    if (!expiry) return true;
    // Both lie within the signed range, but their difference need not.
    int64_t left = 0;
    // On overflow the two lie so far apart that their order alone decides: a hugely negative
    // expiry is long past, a huge one against a negative clock is far off.
    if (__builtin_sub_overflow(*expiry, now, &left)) return *expiry < now;
    // The limit itself counts as due: with an expiry of 1000, a check at 400 leaves 600 and
    // renews, one at 399 leaves 601 and does not.
    return left <= kRefreshThresholdSeconds;
}

int64_t unix_now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : seconds;
}

}  // namespace murmo
