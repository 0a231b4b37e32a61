#pragma once
// What the backend's token endpoint meant by its answer, whatever its status.

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace murmo {

// A new pair: both members were strings (empty ones too), whatever else
// the answer said.
struct RenewedTokens {
    std::string access_token;
    std::string refresh_token;
};

// The refresh token was not found or was already used: the session is gone.
struct RevokedSession {};

// Anything else, with what the log line tells of it.
struct UnexpectedTokenAnswer {
    std::string error_code;  // empty when the answer had none
    std::string detail;      // "msg", else "error", else "(sem detalhes)"
};

using TokenAnswer = std::variant<RenewedTokens, RevokedSession, UnexpectedTokenAnswer>;

TokenAnswer read_token_answer(const nlohmann::json& answer);

}  // namespace murmo
