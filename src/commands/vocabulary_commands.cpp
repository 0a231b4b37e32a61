/*
 * Lists, adds and removes vocabulary rows over HTTP. Each command checks its arguments, takes a
 * snapshot of URL and credentials from vocabulary_endpoint, builds one request and passes it to
 * send_to_table, which turns the outcome into a body or an error text. Only the list goes on to
 * decode the body; the other two answer null once the status is a success.
 */
#include "commands/vocabulary_commands.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "commands/vocab_terms.h"
#include "config/app_config.h"
#include "shell/arguments.h"
#include "transcribe/fresh_http.h"

namespace murmo::commands {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTablePath = "/rest/v1/user_vocabulary";
// The selected columns are the three members decode_vocab_terms requires, so dropping one here
// makes every non-empty list undecodable. The server does the sorting, with ties in frequencia
// ordered by termo, and the decoder keeps that order.
constexpr std::string_view kListQuery = "?select=id,termo,frequencia&order=frequencia.desc,termo.asc";
// Each of these three texts needs exactly one placeholder, which send_to_table fills with the
// status.
constexpr std::string_view kListFailed = "Erro ao listar termos: {}";
constexpr std::string_view kAddFailed = "Erro ao salvar termo: {}";
constexpr std::string_view kRemoveFailed = "Erro ao remover termo: {}";

std::vector<HttpHeader> credentials(const VocabularyEndpoint& endpoint) {
    return {{"Authorization", "Bearer " + endpoint.jwt}, {"apikey", endpoint.anon_key}};
}

// The answer's head decides. The body of a 2xx answer, none when it was cut
// short (only the list reads it); or the client's error text when no answer
// came, or the status's text.
Result<std::optional<std::string>> send_to_table(const HttpRequest& request, std::string_view status_error) {
    HttpOutcome outcome = send_on_fresh_client(request);
    // Relies on the outcome carrying a failure whenever it has no answer. That text goes back as
    // it is, without the command's own prefix.
    if (!outcome.answer) {
        return make_error(describe_http_failure(*outcome.failure));
    }
    if (!is_success_status(outcome.answer->status)) {
        // The format text arrives as a parameter, so fmt cannot check it at compile time and needs
        // fmt::runtime.
        return make_error(
            fmt::format(fmt::runtime(status_error), status_with_reason(outcome.answer->status)));
    }
    // A failure beside a success status means the body broke off after the head. Adding and
    // removing still count as done, since they test only for an error.
    if (outcome.failure) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(outcome.answer->body));
}

}  // namespace

std::string vocabulary_table_url(std::string_view function_url) {
    // With P as the project URL, "P/functions/v1/transcribe" becomes "P/rest/v1/user_vocabulary".
    // A URL without that ending keeps its full text and just gains the table path.
    while (function_url.ends_with(kTranscribeFunctionPath)) {
        function_url.remove_suffix(kTranscribeFunctionPath.size());
    }
    return std::string(function_url) + std::string(kTablePath);
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9", and "a&b=1" becomes "a%26b%3D1", which
// cannot start a second query parameter.
std::string percent_encode_query_value(std::string_view text) {
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative, and shifting it unconverted would
        // index outside the digit table.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(kHexDigits[byte >> 4U]);
            encoded.push_back(kHexDigits[byte & 0x0FU]);
        }
    }
    return encoded;
}

Result<VocabularyEndpoint> vocabulary_endpoint() {
    const std::shared_ptr<AppConfig> config = shell::try_state<AppConfig>();
    if (!config) {
        return make_error(std::string(kNotConfigured));
    }
    // Reads the token under its lock and returns copies, so a renewal during the request does not
    // alter the credentials being sent.
    std::optional<Endpoint> endpoint = transcribe_endpoint(*config);
    if (!endpoint) {
        return make_error(std::string(kNotSignedIn));
    }
    return VocabularyEndpoint{vocabulary_table_url(endpoint->url), std::move(endpoint->jwt),
                              std::move(endpoint->anon_key)};
}

CommandResult list_vocabulary_terms(const shell::Invocation& /*call*/) {
    Result<VocabularyEndpoint> endpoint = vocabulary_endpoint();
    if (!endpoint) {
        return make_error(endpoint.error());
    }
    const HttpRequest request{"GET", endpoint->url + std::string(kListQuery), credentials(*endpoint), {}, {}};
    Result<std::optional<std::string>> body = send_to_table(request, kListFailed);
    if (!body) {
        return make_error(body.error());
    }
    // A body cut short reads as no list at all, like a malformed one.
    std::optional<std::vector<VocabTerm>> terms = *body ? decode_vocab_terms(**body) : std::nullopt;
    // Covers both a body that broke off and one the decoder refused; an empty array is a valid
    // list and passes.
    if (!terms) {
        return make_error(std::string(kUndecodableBodyText));
    }
    return vocab_terms_json(*terms);
}

CommandResult add_vocabulary_term(const shell::Invocation& call) {
    // Arguments come before the endpoint, so a malformed call reports its argument error even when
    // nobody is signed in.
    Result<std::string> termo = shell::required_text(call, "termo");
    if (!termo) {
        return make_error(termo.error());
    }
    Result<std::optional<std::string>> contexto = shell::optional_text(call, "contexto");
    if (!contexto) {
        return make_error(contexto.error());
    }
    Result<VocabularyEndpoint> endpoint = vocabulary_endpoint();
    if (!endpoint) {
        return make_error(endpoint.error());
    }
    // The outer result says whether the argument was valid, the inner optional whether it was
    // given. An absent contexto is sent as an explicit null, an empty one as an empty string.
    const ordered_json row{{"contexto", *contexto ? ordered_json(**contexto) : ordered_json(nullptr)},
                           {"termo", std::move(*termo)}};
    HttpRequest request{"POST", endpoint->url, credentials(*endpoint), {}, {}};
    request.headers.push_back({"Content-Type", "application/json"});
    // Asks PostgREST not to send the new row back, as the body would go unread.
    request.headers.push_back({"Prefer", "return=minimal"});
    // The default error handler throws on invalid UTF-8; this one puts the replacement character
    // in its place. The first three arguments are the defaults, spelled out to reach the fourth.
    request.body = row.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    if (Result<std::optional<std::string>> sent = send_to_table(request, kAddFailed); !sent) {
        return make_error(sent.error());
    }
    return ordered_json(nullptr);
}

CommandResult remove_vocabulary_term(const shell::Invocation& call) {
    Result<std::string> id = shell::required_text(call, "id");
    if (!id) {
        return make_error(id.error());
    }
    Result<VocabularyEndpoint> endpoint = vocabulary_endpoint();
    if (!endpoint) {
        return make_error(endpoint.error());
    }
    // PostgREST's equality filter; the id stays one value whatever it holds.
    HttpRequest request{"DELETE",
                        endpoint->url + "?id=eq." + percent_encode_query_value(*id),
                        credentials(*endpoint),
                        {},
                        {}};
    request.headers.push_back({"Prefer", "return=minimal"});
    if (Result<std::optional<std::string>> sent = send_to_table(request, kRemoveFailed); !sent) {
        return make_error(sent.error());
    }
    return ordered_json(nullptr);
}

}  // namespace murmo::commands
