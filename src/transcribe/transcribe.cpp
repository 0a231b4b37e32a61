/*
 * Sends one recording as a multipart POST and turns the outcome into either a decoded result or a
 * single error text. transcribe_blocking hands the request to the shared client's worker and
 * sleeps until the outcome is back. It then sorts the outcome in a fixed order: no answer, a
 * status outside 200 to 299, a body cut short, a body that does not decode.
 */
#include "transcribe/transcribe.h"

#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "logging/logging.h"
#include "transcribe/answer.h"
#include "transcribe/shared_http.h"

namespace murmo {
namespace {

constexpr std::size_t kPreviewMaxBytes = 60;

constexpr std::string_view kTimeoutText = "Tempo limite excedido — verifique a conexão";
constexpr std::string_view kNoConnectionText = "Sem conexão com o servidor";
constexpr std::string_view kNetworkErrorPrefix = "Erro de rede: ";
constexpr std::string_view kInvalidAnswerPrefix = "Resposta inválida do servidor: ";
constexpr std::string_view kServerStatusPrefix = "Servidor retornou ";

HttpRequest transcription_request(const Endpoint& endpoint, std::vector<uint8_t> wav) {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint.url;
    request.headers = {{"Authorization", "Bearer " + endpoint.jwt}, {"apikey", endpoint.anon_key}};
    request.file_part = HttpFilePart{"audio", "recording.wav", "audio/wav", std::move(wav)};
    return request;
}

// Used only when no answer's head arrived, so the kinds Body and TooLarge do not come here.
std::string sending_failure_text(const HttpFailure& failure) {
    switch (failure.kind) {
        case HttpFailureKind::Timeout:
            return std::string(kTimeoutText);
        case HttpFailureKind::Connect:
            return std::string(kNoConnectionText);
        default:
            return std::string(kNetworkErrorPrefix) + describe_http_failure(failure);
    }
}

// An error answer: the backend's own text when it gave one, else the status.
std::string error_answer_text(const HttpAnswer& answer, bool body_complete) {
    // A body cut short counts as no text, so a fragment of it is never decoded.
    const std::string text =
        body_complete ? decode_body_text(answer.body, answer.content_type) : std::string();
    if (std::optional<std::string> backend_error = decode_edge_function_error(text))
        return std::move(*backend_error);
    // For status 401 this reads "Servidor retornou 401 Unauthorized".
    return std::string(kServerStatusPrefix) + status_with_reason(answer.status);
}

}  // namespace

Result<TranscriptionResult> transcribe_blocking(const Endpoint& endpoint, std::vector<uint8_t> wav) {
    SharedHttp& http = shared_http();
    HttpRequest request = transcription_request(endpoint, std::move(wav));
    LOG_INFO(logging::kTranscribe, "Enviando áudio para Edge Function...");

    const HttpOutcome outcome = send_request(http, std::move(request));
    // An outcome without an answer carries a failure, which is what this dereference relies on.
    if (!outcome.answer) return make_error(sending_failure_text(*outcome.failure));
    const HttpAnswer& answer = *outcome.answer;
    if (!is_success_status(answer.status)) {
        // The status is judged before the failure: a 500 whose body broke off is reported as the
        // server's error, not as an invalid answer.
        return make_error(error_answer_text(answer, !outcome.failure));
    }
    if (outcome.failure)
        return make_error(std::string(kInvalidAnswerPrefix) + describe_http_failure(*outcome.failure));

    std::optional<TranscriptionResult> result = decode_transcription_result(answer.body);
    if (!result) return make_error(std::string(kInvalidAnswerPrefix) + std::string(kUndecodableBodyText));
    LOG_INFO(logging::kTranscribe, "Transcrição concluída em {}ms: {}", result->duration_ms,
             utf8_prefix(result->raw_text, kPreviewMaxBytes));
    return std::move(*result);
}

}  // namespace murmo
