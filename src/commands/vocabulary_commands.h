#pragma once
// The main page's vocabulary panel: three commands against the backend's
// REST table "user_vocabulary", one request each on a client of its own,
// with the user's access token. Nothing is cached, logged or retried.

#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/dispatcher.h"

namespace murmo::commands {

inline constexpr std::string_view kNotConfigured = "Não configurado";
inline constexpr std::string_view kNotSignedIn = "Não autenticado";

// The table and the credentials of one call, copied when it begins.
struct VocabularyEndpoint {
    std::string url;  // the project URL (without trailing "/") + "/rest/v1/user_vocabulary"
    std::string jwt;
    std::string anon_key;
};

// "Não configurado" without a configuration, "Não autenticado" without an
// access token.
Result<VocabularyEndpoint> vocabulary_endpoint();

// The table's URL under the transcription function's URL: every trailing
// "/functions/v1/transcribe" removed.
std::string vocabulary_table_url(std::string_view function_url);

// `text` as one query value: everything but the unreserved characters
// (letters, digits, "-", ".", "_", "~") percent-encoded.
std::string percent_encode_query_value(std::string_view text);

// No arguments; the rows, most frequent first.
CommandResult list_vocabulary_terms(const shell::Invocation& call);
// Arguments `termo` (text) and `contexto` (optional text); answers null.
CommandResult add_vocabulary_term(const shell::Invocation& call);
// Argument `id` (text); answers null.
CommandResult remove_vocabulary_term(const shell::Invocation& call);

}  // namespace murmo::commands
