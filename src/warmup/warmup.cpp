/*
 * Builds one OPTIONS request from the stored configuration and hands it to the shared HTTP client,
 * leaving only a logging callback to see how it ended.
 */
#include "warmup/warmup.h"

#include <memory>
#include <optional>
#include <utility>

#include "config/app_config.h"
#include "logging/logging.h"
#include "shell/shell.h"
#include "transcribe/shared_http.h"

namespace murmo {
namespace {

// An answer takes precedence over a failure, and an outcome holding neither leaves no line.
void log_warm_up_outcome(const HttpOutcome& outcome) {
    // An answer is a warm function whatever its status; its body is not ours.
    if (outcome.answer) {
        LOG_INFO(logging::kWarmup, "Edge Function pre-aquecida ✓ ({})",
                 status_with_reason(outcome.answer->status));
    } else if (outcome.failure) {
        LOG_WARN(logging::kWarmup, "Warmup falhou (não crítico): {}",
                 describe_http_failure(*outcome.failure));
    }
}

}  // namespace

void warm_up_transcribe_function(std::string url, std::string anon_key) {
    HttpRequest request;
    request.method = "OPTIONS";
    request.url = std::move(url);
    request.headers = {{"apikey", std::move(anon_key)}};
    // The request and its strings are moved along and the callback is a plain function without
    // captures, so nothing local to this call has to outlive it.
    start_request(shared_http(), std::move(request), log_warm_up_outcome);
}

void spawn_warm_up() {
    const std::shared_ptr<AppConfig> config = shell::try_state<AppConfig>();
    if (!config) {
        return;
    }
    std::optional<Endpoint> endpoint = transcribe_endpoint(*config);
    if (!endpoint) {
        return;
    }
    warm_up_transcribe_function(std::move(endpoint->url), std::move(endpoint->anon_key));
}

}  // namespace murmo
