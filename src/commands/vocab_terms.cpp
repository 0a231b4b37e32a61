/*
 * Decodes the backend's vocabulary rows strictly and writes them back out for the page. The text
 * is parsed first, then each element passes through term_from_element, which accepts two shapes
 * and leaves the type checks to term_from_values.
 */
#include "commands/vocab_terms.h"

#include <array>

#include "config/strict_json.h"

namespace murmo::commands {
namespace {

using nlohmann::json;

// Serves both as the list of required members and as the names the parser watches for repeats.
constexpr std::array<std::string_view, 3> kMembers = {"id", "termo", "frequencia"};
constexpr std::size_t kArrayFormLength = 3;

std::optional<VocabTerm> term_from_values(const json& id, const json& termo, const json& frequencia) {
    const std::optional<int64_t> count = json_signed_integer(frequencia);
    if (!id.is_string() || !termo.is_string() || !count) return std::nullopt;
    return VocabTerm{id.get<std::string>(), termo.get<std::string>(), *count};
}

std::optional<VocabTerm> term_from_element(const json& element) {
    if (element.is_object()) {
        // Checked first because at() throws on a missing member, while a bad row has to end as
        // none.
        for (const std::string_view name : kMembers) {
            if (!element.contains(name)) return std::nullopt;
        }
        return term_from_values(element.at("id"), element.at("termo"), element.at("frequencia"));
    }
    // For example ["a1", "casa", 7] gives the same term as an object with id "a1", termo "casa"
    // and frequencia 7.
    if (element.is_array() && element.size() == kArrayFormLength) {
        return term_from_values(element.at(0), element.at(1), element.at(2));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<VocabTerm>> decode_vocab_terms(std::string_view body) {
    const std::optional<json> document = parse_strict_json(
        body, {.repeated = RepeatedMembers::RefusedInTopArrayElements, .watched_names = kMembers});
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<VocabTerm> terms;
    terms.reserve(document->size());
    for (const json& element : *document) {
        std::optional<VocabTerm> term = term_from_element(element);
        // One bad row discards the good ones already collected: three rows whose last has a number
        // as termo give none, not two terms.
        if (!term) return std::nullopt;
        terms.push_back(std::move(*term));
    }
    return terms;
}

nlohmann::ordered_json vocab_terms_json(const std::vector<VocabTerm>& terms) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const VocabTerm& term : terms) {
        list.push_back({{"id", term.id}, {"termo", term.termo}, {"frequencia", term.frequencia}});
    }
    return list;
}

}  // namespace murmo::commands
