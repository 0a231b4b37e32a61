#include "updater/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/version.h"
#include "transcribe/curl_url.h"
#include "transcribe/http.h"
#include "updater/url.h"

namespace murmo::updater {
namespace {

constexpr std::string_view kAllowedProtocols = "http,https";
constexpr long kReceiveBufferBytes = 128L * 1024;

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<uint64_t> unsigned_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// One request and what arrives of its answer, fed by libcurl's callbacks.
struct Exchange {
    const FetchRequest* request = nullptr;
    long status = 0;
    std::optional<std::string> location;
    std::optional<uint64_t> content_length;
    bool head_complete = false;
    bool too_large = false;
    uint64_t received = 0;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // Each answer (an interim 1xx included) starts afresh.
        exchange.status = 0;
        exchange.location.reset();
        exchange.content_length.reset();
        if (const size_t blank = line.find(' '); blank != std::string_view::npos) {
            exchange.status = std::strtol(line.data() + blank + 1, nullptr, 10);
        }
        return bytes;
    }
    if (!trim_header_blanks(line).empty()) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return bytes;
        const std::string_view name = trim_header_blanks(line.substr(0, colon));
        const std::string_view value = trim_header_blanks(line.substr(colon + 1));
        if (equals_ignoring_ascii_case(name, "location")) exchange.location = std::string(value);
        if (equals_ignoring_ascii_case(name, "content-length"))
            exchange.content_length = unsigned_decimal(value);
        return bytes;
    }
    if (exchange.status < 200) return bytes;  // the end of an interim answer
    exchange.head_complete = true;
    // Only a successful answer's body is read; returning less than given
    // ends the exchange here.
    if (!is_success_status(exchange.status)) return 0;
    if (exchange.content_length && *exchange.content_length > exchange.request->limits.max_body_bytes) {
        exchange.too_large = true;
        return 0;
    }
    if (exchange.request->on_head) exchange.request->on_head(exchange.content_length);
    return bytes;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    exchange.received += bytes;
    if (exchange.received > exchange.request->limits.max_body_bytes) {
        exchange.too_large = true;
        return 0;
    }
    if (exchange.request->on_piece) {
        exchange.request->on_piece(std::span(reinterpret_cast<const uint8_t*>(data), bytes));
    }
    return bytes;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool configure(CURL* handle, const std::string& url, curl_slist* headers, Exchange& exchange) {
    const FetchLimits& limits = exchange.request->limits;
    const std::string agent = updater_user_agent();
    return curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols.data()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
           // Redirects are followed here, one by one, under the transport rule.
           curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                            static_cast<long>(limits.connect_timeout.count())) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(limits.low_speed_window.count())) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
           // A proxy's own "200 Connection established" is not the answer.
           curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_bytes) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange) == CURLE_OK;
}

std::string sending_failure(const std::string& url) {
    return describe_http_failure(HttpFailure{HttpFailureKind::Send, url});
}

std::string redirect_failure(const std::string& url) {
    return describe_http_failure(HttpFailure{HttpFailureKind::Redirect, url});
}

// `location` read against `base`, as a browser resolves a relative link.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    const CurlUrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return curl_url_part(url.get(), CURLUPART_URL);
}

// One exchange with one URL; the redirect, if any, is left to the caller.
struct Hop {
    FetchOutcome outcome;
    std::optional<std::string> redirect_to;
};

Hop send_once(const FetchRequest& request, const std::string& url) {
    Exchange exchange;
    exchange.request = &request;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    std::unique_ptr<curl_slist, CurlDeleter> headers(
        curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
    if (!handle || !headers || !configure(handle.get(), url, headers.get(), exchange)) {
        return {FetchOutcome{0, describe_http_failure(HttpFailure{HttpFailureKind::Builder, url})},
                std::nullopt};
    }
    const CURLcode code = curl_easy_perform(handle.get());
    if (!exchange.head_complete) return {FetchOutcome{0, sending_failure(url)}, std::nullopt};
    if (is_redirect(exchange.status) && exchange.location) {
        return {FetchOutcome{exchange.status, std::nullopt}, exchange.location};
    }
    FetchOutcome outcome{exchange.status, std::nullopt};
    if (exchange.too_large) {
        outcome.failure = too_large_text(request.limits.max_body_bytes);
    } else if (is_success_status(exchange.status) && code != CURLE_OK) {
        outcome.failure = describe_http_failure(HttpFailure{HttpFailureKind::Body, {}});
    }
    return {outcome, std::nullopt};
}

}  // namespace

std::string updater_user_agent() {
    return fmt::format("murmo-updater/{}", kAppVersion);
}

std::string too_large_text(uint64_t max_bytes) {
    return fmt::format("response body larger than the limit of {} bytes", max_bytes);
}

FetchOutcome fetch(const FetchRequest& request) {
    init_curl_once();
    Result<UrlParts> current = parse_absolute_url(request.url);
    if (!current) return FetchOutcome{0, current.error()};
    if (!transport_allowed(*current)) return FetchOutcome{0, insecure_url_text(current->text)};
    for (int redirects = 0;; ++redirects) {
        Hop hop = send_once(request, current->text);
        if (!hop.redirect_to) return hop.outcome;
        const std::optional<std::string> target = resolve_location(current->text, *hop.redirect_to);
        Result<UrlParts> next = target ? parse_absolute_url(*target) : Result<UrlParts>(make_error(""));
        if (redirects + 1 > kUpdaterMaxRedirects || !next || !redirect_allowed(*current, *next)) {
            return FetchOutcome{0, redirect_failure(current->text)};
        }
        current = std::move(next);
    }
}

}  // namespace murmo::updater
