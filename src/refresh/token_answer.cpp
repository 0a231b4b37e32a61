/*
 * Sorts the token endpoint's JSON answer into one of three meanings, which the caller then acts
 * on. The order of the tests matters: a complete pair wins even when an error code stands beside
 * it, and only then is the code compared with the two that mean a lost session.
 */
#include "refresh/token_answer.h"

#include <optional>
#include <string_view>

namespace murmo {
namespace {

constexpr std::string_view kNotFoundCode = "refresh_token_not_found";
constexpr std::string_view kAlreadyUsedCode = "refresh_token_already_used";
constexpr std::string_view kNoDetail = "(sem detalhes)";

// A member of another JSON type counts as absent.
std::optional<std::string> string_member(const nlohmann::json& answer, std::string_view name) {
    // An answer may be valid JSON without being an object, such as a list; it then has no members
    // and ends as unexpected.
    if (!answer.is_object()) return std::nullopt;
    const auto found = answer.find(name);
    if (found == answer.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

TokenAnswer read_token_answer(const nlohmann::json& answer) {
    std::optional<std::string> access_token = string_member(answer, "access_token");
    std::optional<std::string> refresh_token = string_member(answer, "refresh_token");
    if (access_token && refresh_token) {
        return RenewedTokens{std::move(*access_token), std::move(*refresh_token)};
    }
    std::string code = string_member(answer, "error_code").value_or("");
    if (code == kNotFoundCode || code == kAlreadyUsedCode) {
        return RevokedSession{};
    }
    // "error" is consulted only when "msg" is absent or not a string; an empty "msg" still wins.
    std::optional<std::string> detail = string_member(answer, "msg");
    if (!detail) detail = string_member(answer, "error");
    return UnexpectedTokenAnswer{std::move(code), detail.value_or(std::string(kNoDetail))};
}

}  // namespace murmo
