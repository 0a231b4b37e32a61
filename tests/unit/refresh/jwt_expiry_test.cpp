/*
 * Checks how an expiry time is read from a token and how that time decides whether a refresh is
 * due. Both tables build their tokens from JSON text through the same base64url helpers, so a case
 * can state its payload in readable form. The first table covers decoding, JSON and number limits,
 * where a token that cannot be used gives no value instead of an error. The second feeds such
 * tokens, with a chosen current time, to the due decision and probes its 600-second boundary.
 */
#include "refresh/jwt_expiry.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace murmo {
namespace {

// Unpadded base64url, as tokens carry their segments.
std::string base64url(std::string_view bytes) {
    // The length macro counts the terminating NUL that sodium writes, so the string starts too
    // long and is cut to its text afterwards.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Only the middle segment varies; the outer two are constant filler.
std::string token_with_payload(std::string_view json) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(json) + ".c2lnbmF0dXJl";
}

TEST(JwtExpiry, ReadsOnlyAnIntegerExpFromTheSecondSegment) {
    struct Case {
        std::string name;
        std::string jwt;
        std::optional<int64_t> expected;
    };
    // 18 bytes: 24 characters without a partial group.
    const std::string plain = base64url(R"({"exp":1700000000})");
    // The 24 characters of `plain` decode to exactly 18 bytes, so the suffixes test the end of the
    // input. One "A" adds 6 bits, too few for a byte, and is dropped. "AA" adds 12 bits, which
    // make one zero byte after the closing brace, and the JSON is refused. A "=" ends the reading,
    // whatever follows it. The value 9223372036854775808 is one more than int64_t holds.
    const std::vector<Case> cases = {
        {"plain", token_with_payload(R"({"sub":"u","exp":1700000000})"), 1700000000},
        {"two segments only", "header." + plain, 1700000000},
        {"padded", "h." + plain + "==.s", 1700000000},
        {"pad ends the input", "h." + plain + "=!!not base64!!.s", 1700000000},
        {"left-over bits dropped", "h." + plain + "A.s", 1700000000},
        {"left-over byte read", "h." + plain + "AA.s", std::nullopt},
        {"negative", token_with_payload(R"({"exp":-5})"), -5},
        {"largest", token_with_payload(R"({"exp":9223372036854775807})"),
         std::numeric_limits<int64_t>::max()},
        {"smallest", token_with_payload(R"({"exp":-9223372036854775808})"),
         std::numeric_limits<int64_t>::min()},
        {"repeated claim keeps the last", token_with_payload(R"({"exp":1,"exp":2})"), 2},
        {"other claims of any kind", token_with_payload(R"({"exp":7,"aud":["a",{"b":null}]})"), 7},
        {"no dot", plain, std::nullopt},
        {"empty payload", "h..s", std::nullopt},
        {"trailing dot only", "h.", std::nullopt},
        {"empty token", "", std::nullopt},
        // "{"exp":1}" in the standard alphabet's bytes that give "+" and "/".
        {"standard alphabet", "h.eyJleHAiOjF9+/.s", std::nullopt},
        {"blank inside", "h.eyJleH AiOjF9.s", std::nullopt},
        {"not JSON", token_with_payload("exp=1700000000"), std::nullopt},
        {"JSON array", token_with_payload("[1700000000]"), std::nullopt},
        {"fraction", token_with_payload(R"({"exp":1.5})"), std::nullopt},
        {"whole fraction", token_with_payload(R"({"exp":1700000000.0})"), std::nullopt},
        {"exponent", token_with_payload(R"({"exp":1e9})"), std::nullopt},
        {"string", token_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
        {"null", token_with_payload(R"({"exp":null})"), std::nullopt},
        {"beyond 64 bits", token_with_payload(R"({"exp":9223372036854775808})"), std::nullopt},
        {"missing", token_with_payload(R"({"iat":1})"), std::nullopt},
        {"trailing garbage", token_with_payload(R"({"exp":1} x)"), std::nullopt},
        {"not UTF-8", token_with_payload("{\"exp\":1,\"n\":\"\xff\"}"), std::nullopt},
        {"CR LF in the token", "h.\r\n" + plain + ".s", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jwt_expiry(c.jwt), c.expected) << c.name << ": " << c.jwt;
    }
}

TEST(RefreshIsDue, WhenNoneUnreadableOrWithinTenMinutes) {
    constexpr int64_t kNow = 1'700'000'000;
    // Wrapped in an optional because a missing token is also a valid input of the decision.
    const auto expiring_at = [](int64_t exp) {
        return std::optional<std::string>(token_with_payload("{\"exp\":" + std::to_string(exp) + "}"));
    };
    struct Case {
        std::string name;
        std::optional<std::string> jwt;
        int64_t now;
        bool due;
    };
    // Due means at most 600 seconds left: kNow + 600 is due, kNow + 601 is not. With the clock at
    // 0, an expiry of 601 still leaves 601 seconds. For the smallest int64_t, a plain exp - now
    // would overflow.
    const std::vector<Case> cases = {
        {"no token", std::nullopt, kNow, true},
        {"unreadable", std::optional<std::string>("not-a-jwt"), kNow, true},
        {"exactly 600 s left", expiring_at(kNow + 600), kNow, true},
        {"601 s left", expiring_at(kNow + 601), kNow, false},
        {"an hour left", expiring_at(kNow + 3600), kNow, false},
        {"expired", expiring_at(kNow - 1), kNow, true},
        {"clock before 1970 reads 0", expiring_at(601), 0, false},
        {"far past, no overflow", expiring_at(std::numeric_limits<int64_t>::min()), kNow, true},
        {"far future", expiring_at(std::numeric_limits<int64_t>::max()), kNow, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refresh_is_due(c.jwt, c.now), c.due) << c.name;
    }
}

}  // namespace
}  // namespace murmo
