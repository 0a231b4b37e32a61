#pragma once
// The user's vocabulary rows as the backend's table lists them, and as the
// main page receives them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmo::commands {

struct VocabTerm {
    std::string id;
    std::string termo;
    int64_t frequencia = 0;
};

// All or nothing: a JSON array (white space around it, nothing after) whose
// every element is an object with the members "id" (string), "termo"
// (string) and "frequencia" (an integer within the signed 64-bit range),
// each exactly once and in any order, others skipped; or an array of exactly
// those three values in that order. None for anything else.
std::optional<std::vector<VocabTerm>> decode_vocab_terms(std::string_view body);

// [{"id", "termo", "frequencia"}, …] in the given order.
nlohmann::ordered_json vocab_terms_json(const std::vector<VocabTerm>& terms);

}  // namespace murmo::commands
