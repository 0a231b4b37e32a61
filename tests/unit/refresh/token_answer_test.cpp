/*
 * Checks how a parsed answer of the token route is sorted into a new token pair, a revoked session
 * or something unexpected. Each table row holds an answer and the expected result as one line of
 * text. The helper flattens the result variant into that form, so a mismatch prints readably and
 * next to the answer that caused it. The rows also fix the precedence: a full pair first, then the
 * revocation codes, then the detail text.
 */
#include "refresh/token_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmo {
namespace {

using nlohmann::json;

// "renewed a/b", "revoked", or "unexpected <code>|<detail>".
std::string describe(const TokenAnswer& answer) {
    if (const auto* renewed = std::get_if<RenewedTokens>(&answer)) {
        return "renewed " + renewed->access_token + "/" + renewed->refresh_token;
    }
    if (std::holds_alternative<RevokedSession>(answer)) return "revoked";
    // Reached only when neither earlier alternative matched. std::get throws if the variant holds
    // yet another type, so a new kind of answer would not pass unnoticed.
    const auto& unexpected = std::get<UnexpectedTokenAnswer>(answer);
    return "unexpected " + unexpected.error_code + "|" + unexpected.detail;
}

TEST(ReadTokenAnswer, SuccessFirstThenRevocationThenTheDetail) {
    // A pair counts only when both members are strings, but they may be empty. Revocation codes
    // must match exactly: capitals or a trailing blank make them unexpected. The detail is "msg"
    // if it is a string, otherwise "error", so {"msg": 5, "error": "e"} gives "e".
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600}}, "renewed a/r"},
        {{{"access_token", ""}, {"refresh_token", ""}}, "renewed /"},
        // Both tokens win over an error code.
        {{{"access_token", "a"}, {"refresh_token", "r"}, {"error_code", "refresh_token_already_used"}},
         "renewed a/r"},
        {{{"access_token", "a"}}, "unexpected |(sem detalhes)"},
        {{{"access_token", "a"}, {"refresh_token", nullptr}}, "unexpected |(sem detalhes)"},
        {{{"access_token", 1}, {"refresh_token", "r"}}, "unexpected |(sem detalhes)"},
        {{{"error_code", "refresh_token_not_found"}, {"msg", "Invalid Refresh Token"}}, "revoked"},
        {{{"error_code", "refresh_token_already_used"}}, "revoked"},
        {{{"error_code", "REFRESH_TOKEN_NOT_FOUND"}}, "unexpected REFRESH_TOKEN_NOT_FOUND|(sem detalhes)"},
        {{{"error_code", "refresh_token_not_found "}}, "unexpected refresh_token_not_found |(sem detalhes)"},
        {{{"error_code", 400}, {"msg", "m"}}, "unexpected |m"},
        {{{"error_code", "over_request_rate_limit"}, {"msg", "m"}, {"error", "e"}},
         "unexpected over_request_rate_limit|m"},
        {{{"msg", 5}, {"error", "e"}}, "unexpected |e"},
        {{{"error", "invalid_grant"}}, "unexpected |invalid_grant"},
        {json::object(), "unexpected |(sem detalhes)"},
        {json::array({"a", "r"}), "unexpected |(sem detalhes)"},
        {json("text"), "unexpected |(sem detalhes)"},
        {json(nullptr), "unexpected |(sem detalhes)"},
    };
    for (const auto& [answer, expected] : cases) {
        EXPECT_EQ(describe(read_token_answer(answer)), expected) << answer.dump();
    }
}

}  // namespace
}  // namespace murmo
