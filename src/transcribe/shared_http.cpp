#include "transcribe/shared_http.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/task_queue.h"
#include "logging/logging.h"

namespace murmo {

struct SharedHttp {
    CURLSH* share = nullptr;
    // One lock per kind of shared data, so a DNS look-up never waits for
    // the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    TaskQueue* tasks = nullptr;
};

namespace {

constexpr std::string_view kAllowedProtocols = "http,https";

std::atomic<long long> g_total_timeout_ms{kHttpTotalTimeout.count()};

[[noreturn]] void stop_process(const char* what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", what, cause.c_str());
    std::abort();
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedHttp*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedHttp*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

void report_task_failure(std::optional<std::string_view> what) {
    if (what) {
        LOG_ERROR(logging::kTranscribe, "Tarefa HTTP encerrada por exceção: {}", *what);
    } else {
        LOG_ERROR(logging::kTranscribe, "Tarefa HTTP encerrada por exceção desconhecida");
    }
}

void build_client(SharedHttp& http) {
    const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) stop_process("cliente HTTP compartilhado", curl_easy_strerror(global));
    http.share = curl_share_init();
    if (http.share == nullptr) stop_process("cliente HTTP compartilhado", "curl_share_init failed");
    const auto share_option = [&](CURLSHoption option, auto value) {
        const CURLSHcode code = curl_share_setopt(http.share, option, value);
        if (code != CURLSHE_OK) stop_process("cliente HTTP compartilhado", curl_share_strerror(code));
    };
    share_option(CURLSHOPT_USERDATA, static_cast<void*>(&http));
    share_option(CURLSHOPT_LOCKFUNC, &lock_share);
    share_option(CURLSHOPT_UNLOCKFUNC, &unlock_share);
    share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Never destroyed: requests may still be running when the process ends.
SharedHttp* init_shared_http() {
    auto* http = new SharedHttp;
    http->tasks = new_task_queue("", report_task_failure);
    build_client(*http);
    return http;
}

// What the client accepts in a header: visible characters, blanks, tabs and
// bytes of UTF-8 text, never a line break or another control byte (which
// would let a value start a header of its own).
bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == ':' || c == ';') return false;
    }
    return true;
}

struct CurlUrl {
    CurlUrl() : handle(curl_url()) {}
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    ~CurlUrl() { curl_url_cleanup(handle); }
    CURLU* handle;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

// The URL as failure texts show it: a password given in it is left out.
std::string url_for_display(const std::string& url) {
    CurlUrl parsed;
    if (parsed.handle == nullptr ||
        curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        !url_part(parsed.handle, CURLUPART_PASSWORD)) {
        return url;
    }
    curl_url_set(parsed.handle, CURLUPART_PASSWORD, nullptr, 0);
    return url_part(parsed.handle, CURLUPART_URL).value_or(url);
}

HttpFailure failure_with_url(HttpFailureKind kind, const std::string& url) {
    return HttpFailure{kind, url_for_display(url)};
}

// Refuses what the client would refuse to build, before anything is sent.
std::optional<HttpFailure> check_request(const HttpRequest& request, CURLU* url) {
    if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return HttpFailure{HttpFailureKind::Builder, {}};
    }
    const std::optional<std::string> scheme = url_part(url, CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !url_part(url, CURLUPART_HOST)) {
        return failure_with_url(HttpFailureKind::Builder, request.url);
    }
    for (const HttpHeader& header : request.headers) {
        if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
            return HttpFailure{HttpFailureKind::Builder, {}};
        }
    }
    return std::nullopt;
}

// What arrives of the answer, fed by libcurl's callbacks.
struct Reception {
    HttpAnswer answer;
    bool head_complete = false;
    std::size_t max_body_bytes = kHttpMaxBodyBytes;
    bool body_too_large = false;
};

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Called once per header line of every answer, interim ones (1xx) included;
// only the final answer's head counts.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reception = *static_cast<Reception*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        reception.answer = HttpAnswer{};
        const std::size_t blank = line.find(' ');
        if (blank != std::string_view::npos)
            reception.answer.status = std::strtol(line.data() + blank + 1, nullptr, 10);
        return bytes;
    }
    if (trim_blanks(line).empty()) {
        if (reception.answer.status >= 200) reception.head_complete = true;
        return bytes;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    HttpHeader header{std::string(trim_blanks(line.substr(0, colon))),
                      std::string(trim_blanks(line.substr(colon + 1)))};
    if (equals_ignoring_ascii_case(header.name, "content-type")) reception.answer.content_type = header.value;
    reception.answer.headers.push_back(std::move(header));
    return bytes;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reception = *static_cast<Reception*>(user);
    const std::size_t bytes = size * count;
    if (bytes > reception.max_body_bytes - reception.answer.body.size()) {
        // Anything but `bytes` makes libcurl end the transfer.
        reception.body_too_large = true;
        return 0;
    }
    reception.answer.body.append(data, bytes);
    return bytes;
}

bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

HttpFailure classify_failure(CURL* easy, CURLcode code, const std::string& url) {
    long os_error = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    // A time-out wins over every other reading, the system's own included.
    if (code == CURLE_OPERATION_TIMEDOUT || os_error == ETIMEDOUT)
        return failure_with_url(HttpFailureKind::Timeout, url);
    if (is_connection_failure(code)) return failure_with_url(HttpFailureKind::Connect, url);
    if (code == CURLE_TOO_MANY_REDIRECTS) return failure_with_url(HttpFailureKind::Redirect, url);
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        return failure_with_url(HttpFailureKind::Builder, url);
    }
    return failure_with_url(HttpFailureKind::Send, url);
}

struct EasyHandle {
    EasyHandle() : handle(curl_easy_init()) {}
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    ~EasyHandle() {
        curl_easy_cleanup(handle);
        curl_slist_free_all(headers);
        curl_mime_free(form);
    }
    CURL* handle;
    curl_slist* headers = nullptr;
    curl_mime* form = nullptr;
};

bool append_header(curl_slist*& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
}

// libcurl drops a header given as "Name:"; "Name;" sends it with an empty value.
std::string header_line(const HttpHeader& header) {
    return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

bool attach_form(EasyHandle& easy, const HttpFilePart& part) {
    easy.form = curl_mime_init(easy.handle);
    if (easy.form == nullptr) return false;
    curl_mimepart* field = curl_mime_addpart(easy.form);
    return field != nullptr && curl_mime_name(field, part.name.c_str()) == CURLE_OK &&
           curl_mime_filename(field, part.file_name.c_str()) == CURLE_OK &&
           curl_mime_type(field, part.content_type.c_str()) == CURLE_OK &&
           curl_mime_data(field, reinterpret_cast<const char*>(part.content.data()), part.content.size()) ==
               CURLE_OK &&
           curl_easy_setopt(easy.handle, CURLOPT_MIMEPOST, easy.form) == CURLE_OK;
}

// Every option of the shared client, then the request's own.
bool configure(EasyHandle& easy, SharedHttp& http, const HttpRequest& request, CURLU* url,
               Reception& reception) {
    CURL* handle = easy.handle;
    bool ok = curl_easy_setopt(handle, CURLOPT_SHARE, http.share) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CURLU, url) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(g_total_timeout_ms.load())) ==
                  CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                               static_cast<long>(kHttpPoolIdleTimeout.count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              // Verbose output would write the Authorization header.
              curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols.data()) == CURLE_OK &&
              // Redirects are not followed: the tokens in our headers must
              // never travel to a host the request did not name.
              curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reception) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_bytes) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reception) == CURLE_OK;
    if (!ok) return false;

    for (const HttpHeader& header : request.headers) {
        if (!append_header(easy.headers, header_line(header))) return false;
    }
    const bool has_body = request.file_part || !request.body.empty() || request.method == "POST";
    // The answer comes faster without waiting for a "100 Continue" first.
    if (has_body && !append_header(easy.headers, "Expect:")) return false;
    if (curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.headers) != CURLE_OK) return false;

    if (request.file_part) {
        if (!attach_form(easy, *request.file_part)) return false;
    } else if (has_body) {
        ok = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request.body.c_str()) == CURLE_OK;
        if (!ok) return false;
    }
    const bool method_follows_from_body =
        (request.method == "GET" && !has_body) || (request.method == "POST" && has_body);
    if (!method_follows_from_body &&
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()) != CURLE_OK) {
        return false;
    }
    return true;
}

}  // namespace

SharedHttp& shared_http() {
    static SharedHttp* const http = init_shared_http();
    return *http;
}

HttpOutcome send_request(SharedHttp& http, const HttpRequest& request) {
    CurlUrl url;
    if (url.handle == nullptr) return {std::nullopt, HttpFailure{HttpFailureKind::Builder, {}}};
    if (std::optional<HttpFailure> refused = check_request(request, url.handle))
        return {std::nullopt, std::move(refused)};

    EasyHandle easy;
    Reception reception;
    reception.max_body_bytes = request.max_body_bytes;
    if (easy.handle == nullptr || !configure(easy, http, request, url.handle, reception)) {
        return {std::nullopt, failure_with_url(HttpFailureKind::Builder, request.url)};
    }
    const CURLcode code = curl_easy_perform(easy.handle);
    if (code == CURLE_OK && reception.head_complete) return {std::move(reception.answer), std::nullopt};
    if (reception.head_complete) {
        const HttpFailureKind kind =
            reception.body_too_large ? HttpFailureKind::TooLarge : HttpFailureKind::Body;
        return {std::move(reception.answer), HttpFailure{kind, {}}};
    }
    if (code == CURLE_OK) return {std::nullopt, failure_with_url(HttpFailureKind::Send, request.url)};
    return {std::nullopt, classify_failure(easy.handle, code, request.url)};
}

void start_without_waiting(SharedHttp& http, std::function<void()> task) {
    post_task(*http.tasks, std::move(task));
}

std::string describe_http_failure(const HttpFailure& failure) {
    std::string text;
    switch (failure.kind) {
        case HttpFailureKind::Builder:
            text = "builder error";
            break;
        case HttpFailureKind::Timeout:
        case HttpFailureKind::Connect:
        case HttpFailureKind::Send:
            text = "error sending request";
            break;
        case HttpFailureKind::Redirect:
            text = "error following redirect";
            break;
        case HttpFailureKind::Body:
            text = "request or response body error";
            break;
        // Cut short on purpose: what was read cannot be decoded as an answer.
        case HttpFailureKind::TooLarge:
            text = "error decoding response body";
            break;
    }
    if (!failure.url.empty()) text += " for url (" + failure.url + ")";
    return text;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::string status_with_reason(long status) {
    const std::string_view reason = reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

void set_shared_http_timeout_for_tests(std::chrono::milliseconds timeout) {
    g_total_timeout_ms.store(timeout.count());
}

}  // namespace murmo
