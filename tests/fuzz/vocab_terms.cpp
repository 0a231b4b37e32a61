// Any bytes given as the vocabulary list's answer give the whole list or
// none, never a crash or an exception; a list read is written back in the
// page's form and reads the same again.
#include "commands/vocab_terms.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<murmo::commands::VocabTerm>> terms =
        murmo::commands::decode_vocab_terms(body);
    if (!terms) {
        return 0;
    }
    const std::optional<std::vector<murmo::commands::VocabTerm>> again =
        murmo::commands::decode_vocab_terms(murmo::commands::vocab_terms_json(*terms).dump());
    if (!again || again->size() != terms->size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < terms->size(); ++i) {
        const auto& before = (*terms)[i];
        const auto& after = (*again)[i];
        if (before.id != after.id || before.termo != after.termo || before.frequencia != after.frequencia) {
            std::abort();
        }
    }
    return 0;
}
