/*
 * Checks how a vocabulary reply in JSON becomes a list of terms, and how a list of terms is
 * written as JSON. Decoding yields the complete list or none, so the table pairs each raw body
 * with the text expected from describe(), which flattens the result to one string. The encoder is
 * compared with exact text, so the order of terms and members counts.
 */
#include "commands/vocab_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.h"

namespace murmo::commands {
namespace {

// Keeps a refused body apart from an empty list: "[]" gives an empty text, a broken body gives
// "(none)".
std::string describe(const std::optional<std::vector<VocabTerm>>& terms) {
    if (!terms) return "(none)";
    std::string text;
    for (const VocabTerm& term : *terms)
        text += term.id + "|" + term.termo + "|" + std::to_string(term.frequencia) + ";";
    return text;
}

TEST(DecodeVocabTerms, AllRowsOrNothing) {
    // A row may be an object with its members in any order, or an array of exactly three values in
    // the order id, termo, frequencia. Unknown members are skipped, even with repeated names
    // inside them, but a repeated id refuses the body. At the nesting limit N, the list, the row
    // and N - 2 brackets make exactly N levels and pass; one bracket more is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[]", ""},
        {" \t\r\n[ ] \n", ""},
        {R"([{"id":"a","termo":"Murmo","frequencia":3},{"frequencia":-2,"termo":"PostgREST","id":"b"}])",
         "a|Murmo|3;b|PostgREST|-2;"},
        {R"([{"id":"a","termo":"x","frequencia":1,"contexto":null,"extra":{"id":1,"id":2}}])", "a|x|1;"},
        {R"([["a","x",9223372036854775807],["b","y",-9223372036854775808]])",
         "a|x|9223372036854775807;b|y|-9223372036854775808;"},
        {R"([{"id":"a","termo":"ação \"q\" \u00e9","frequencia":-0}])", "a|ação \"q\" é|0;"},
        // One bad row spoils the whole answer.
        {R"([{"id":"a","termo":"x","frequencia":1},{"id":"b","termo":"y","frequencia":null}])", "(none)"},
        {R"([{"id":1,"termo":"x","frequencia":1}])", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":1.5}])", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":1e2}])", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":9223372036854775808}])", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":"1"}])", "(none)"},
        {R"([{"id":"a","termo":"x"}])", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":1,"id":"b"}])", "(none)"},
        {R"([["a","x"]])", "(none)"},
        {R"([["a","x",1,2]])", "(none)"},
        {R"([null])", "(none)"},
        {R"({"id":"a","termo":"x","frequencia":1})", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":1}] [])", "(none)"},
        {R"([{"id":"a","termo":"x","frequencia":1})", "(none)"},
        {"<html><body>Erro</body></html>", "(none)"},
        {"", "(none)"},
        {"null", "(none)"},
        {"\xEF\xBB\xBF[]", "(none)"},
        {"[{\"id\":\"a\",\"termo\":\"\xC3\",\"frequencia\":1}]", "(none)"},
        // The list and its row are the first two levels of the nesting limit.
        {R"([{"id":"a","termo":"x","frequencia":1,"extra":)" + std::string(kMaxJsonNesting - 2, '[') +
             std::string(kMaxJsonNesting - 2, ']') + "}]",
         "a|x|1;"},
        {R"([{"id":"a","termo":"x","frequencia":1,"extra":)" + std::string(kMaxJsonNesting - 1, '[') +
             std::string(kMaxJsonNesting - 1, ']') + "}]",
         "(none)"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(describe(decode_vocab_terms(body)), expected) << body;
    }
}

TEST(VocabTermsJson, KeepsOrderAndMembers) {
    // The ids are out of order on purpose of the check: sorting by id would swap the two rows.
    const std::vector<VocabTerm> terms = {{"b", "ação", -1}, {"a", "Murmo", 7}};
    EXPECT_EQ(vocab_terms_json(terms).dump(),
              R"([{"id":"b","termo":"ação","frequencia":-1},{"id":"a","termo":"Murmo","frequencia":7}])");
    EXPECT_EQ(vocab_terms_json({}).dump(), "[]");
}

}  // namespace
}  // namespace murmo::commands
