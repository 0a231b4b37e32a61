/*
 * Runs a GET as a chain of separate transfers, one per redirect hop, each built from the caller's
 * request and the URL reached so far. The first URL must pass the transport rule, and each
 * redirect target must pass the redirect rule before it is requested. One deadline covers the
 * chain, so a later hop gets only the time the earlier ones left. The last transfer's result is
 * turned into the outcome for the caller.
 */
#include "updater/fetch.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/version.h"
#include "transcribe/curl_url.h"
#include "transcribe/http.h"
#include "transcribe/transfer.h"
#include "updater/url.h"

namespace murmo::updater {
namespace {

// Large pieces: a package of many megabytes arrives in fewer calls.
constexpr long kReceiveBufferBytes = 128L * 1024;

using Clock = std::chrono::steady_clock;

// Other 3xx statuses, such as 304, count as final answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect rule lives here, hop by hop: the client follows none itself.
HttpRequest hop_request(const FetchRequest& request, const std::string& url) {
    HttpRequest hop;
    hop.url = url;
    hop.headers = {{"Accept", request.accept}, {"User-Agent", updater_user_agent()}};
    hop.max_body_bytes = request.limits.max_body_bytes;
    hop.read_unsuccessful_body = false;
    hop.body_sink = request.on_piece;
    return hop;
}

TransferSettings hop_settings(const FetchLimits& limits, std::chrono::milliseconds time_left) {
    TransferSettings settings;
    // Zero would mean no timeout to the transfer, so a deadline already reached still gives 1 ms,
    // which keeps the request bounded.
    settings.total_timeout_ms = static_cast<long>(std::max<int64_t>(time_left.count(), 1));
    settings.connect_timeout_ms = static_cast<long>(limits.connect_timeout.count());
    settings.low_speed_bytes = limits.low_speed_bytes_per_second;
    settings.low_speed_seconds = static_cast<long>(limits.low_speed_window.count());
    settings.receive_buffer_bytes = kReceiveBufferBytes;
    return settings;
}

FetchOutcome fetch_outcome(const HttpOutcome& done, uint64_t max_body_bytes) {
    // With no answer there must be a failure: it is read here without a check.
    if (!done.answer) return FetchOutcome{0, describe_http_failure(*done.failure), std::nullopt};
    // The status stays even when the body failed, so a caller has to look at both: a 200 that
    // broke off has status 200 and a failure text.
    FetchOutcome outcome{done.answer->status, std::nullopt, announced_length(*done.answer)};
    if (done.failure) {
        outcome.failure = done.failure->kind == HttpFailureKind::TooLarge
                              ? too_large_text(max_body_bytes)
                              : describe_http_failure(*done.failure);
    }
    return outcome;
}

std::string redirect_failure(const std::string& url) {
    return describe_http_failure(HttpFailure{HttpFailureKind::Redirect, url});
}

// `location` read against `base`, as a browser resolves a relative link.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
    const CurlUrlPtr url(curl_url());
    const std::string target(location);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return curl_url_part(url.get(), CURLUPART_URL);
}

}  // namespace

// Size and time are set together so that they agree: 1 MiB at 32 KiB per second is 32 s, plus 15 s
// to connect, 47 s in all. The other limits keep their defaults.
FetchLimits limits_for_body_of(uint64_t max_body_bytes) {
    FetchLimits limits;
    limits.max_body_bytes = max_body_bytes;
    limits.total_timeout = total_timeout_for(max_body_bytes);
    return limits;
}

std::string updater_user_agent() {
    return fmt::format("murmo-updater/{}", kAppVersion);
}

std::string too_large_text(uint64_t max_bytes) {
    return fmt::format("response body larger than the limit of {} bytes", max_bytes);
}

FetchOutcome fetch(const FetchRequest& request) {
    Result<UrlParts> current = parse_absolute_url(request.url);
    if (!current) return FetchOutcome{0, current.error(), std::nullopt};
    if (!transport_allowed(*current)) return FetchOutcome{0, insecure_url_text(current->text), std::nullopt};
    // Taken once, before the loop: renewing it for each hop would let a chain of redirects
    // multiply the allowed time.
    const Clock::time_point deadline = Clock::now() + request.limits.total_timeout;
    for (int redirects = 0;; ++redirects) {
        const auto time_left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const HttpOutcome done =
            perform_transfer(hop_request(request, current->text), hop_settings(request.limits, time_left));
        const std::optional<std::string_view> location =
            done.answer ? header_value(*done.answer, "location") : std::nullopt;
        // A redirect status without a "location" header is a final answer too, and the caller sees
        // its status.
        if (!location || !is_redirect(done.answer->status)) {
            return fetch_outcome(done, request.limits.max_body_bytes);
        }
        const std::optional<std::string> target = resolve_location(current->text, *location);
        // The empty error text is never shown: a failure here is reported through
        // redirect_failure.
        Result<UrlParts> next = target ? parse_absolute_url(*target) : Result<UrlParts>(make_error(""));
        // Ten redirects are followed, so at most 11 requests are sent; the 11th redirect is
        // refused. The rule compares this hop with the next one, not with the first URL.
        if (redirects + 1 > kUpdaterMaxRedirects || !next || !redirect_allowed(*current, *next)) {
            // Names the URL that sent the redirect, not its target, and gives status 0 although an
            // answer did arrive.
            return FetchOutcome{0, redirect_failure(current->text), std::nullopt};
        }
        current = std::move(next);
    }
}

}  // namespace murmo::updater
