/*
 * Builds one libcurl handle per request, gathers the answer through callbacks and translates the
 * end of the transfer into an HttpOutcome. prepare_transfer checks the request and configures the
 * handle; the caller runs it, in perform_transfer or on a multi handle, and gives the resulting
 * code to transfer_outcome. While it runs, libcurl holds pointers into the Transfer, which must
 * therefore outlive the run. The callbacks end a transfer by returning a short count and leave the
 * reason in flags of the Reception, because the code from libcurl cannot tell a body skipped on
 * purpose from one that is too large.
 */
#include "transcribe/transfer.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "transcribe/curl_url.h"

namespace murmo {

namespace {

// Reaches libcurl through data(), so it must stay a literal with its terminating zero.
constexpr std::string_view kAllowedProtocols = "http,https";

// What arrives of the answer, fed by libcurl's callbacks. It keeps its own
// copy of what it needs of the request, which may be gone by then.
struct Reception {
    HttpAnswer answer;
    // Set by the blank line that ends the final head. From then on a failed transfer still yields
    // its answer.
    bool head_complete = false;
    std::size_t max_body_bytes = kHttpMaxBodyBytes;
    bool read_unsuccessful_body = true;
    std::function<void(std::span<const uint8_t>)> body_sink;
    // Counted apart from answer.body, which stays empty when a sink takes the pieces. It never
    // exceeds max_body_bytes.
    std::size_t body_bytes = 0;
    bool body_too_large = false;
    // The body was declined on purpose, so the aborted transfer counts as a complete answer.
    bool body_skipped = false;
};

}  // namespace

// Owns everything libcurl needs for one request. Pointers are still null for the steps a refused
// preparation did not reach.
struct Transfer {
    CURL* handle = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* form = nullptr;
    std::string url_text;
    Reception reception;
};

// Also runs on a half-prepared transfer: each of these libcurl functions accepts null.
void TransferDeleter::operator()(Transfer* transfer) const {
    // The handle refers to the others: it goes first.
    curl_easy_cleanup(transfer->handle);
    curl_slist_free_all(transfer->headers);
    curl_mime_free(transfer->form);
    curl_url_cleanup(transfer->url);
    delete transfer;
}

namespace {

// What the client accepts in a header: visible characters, blanks, tabs and
// bytes of UTF-8 text, never a line break or another control byte (which
// would let a value start a header of its own).
bool is_valid_header_value(std::string_view value) {
    for (const char c : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// Visible ASCII without ':' and ';'. header_line puts one of these two after the name, so one
// inside it would move the place where the name ends.
bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == ':' || c == ';') return false;
    }
    return true;
}

// The URL as failure texts show it: a password given in it is left out.
std::string url_for_display(const std::string& url) {
    const CurlUrlPtr parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        !curl_url_part(parsed.get(), CURLUPART_PASSWORD)) {
        return url;
    }
    // Null removes the part. A user name beside the password stays in the text.
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    return curl_url_part(parsed.get(), CURLUPART_URL).value_or(url);
}

HttpFailure failure_with_url(HttpFailureKind kind, const std::string& url) {
    return HttpFailure{kind, url_for_display(url)};
}

// Refuses what the client would refuse to build, before anything is sent.
std::optional<HttpFailure> check_request(const HttpRequest& request, CURLU* url) {
    // Fills `url`, which configure later hands to libcurl. The flag lets an unsupported scheme
    // parse, so that it is refused by the scheme check below, with a failure that names the URL.
    if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        // No URL in this failure: url_for_display cannot take a password out of a text that does
        // not parse.
        return HttpFailure{HttpFailureKind::Builder, {}};
    }
    const std::optional<std::string> scheme = curl_url_part(url, CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !curl_url_part(url, CURLUPART_HOST)) {
        return failure_with_url(HttpFailureKind::Builder, request.url);
    }
    for (const HttpHeader& header : request.headers) {
        if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
            return HttpFailure{HttpFailureKind::Builder, {}};
        }
    }
    return std::nullopt;
}

// Decided once the final head is whole: whether its body is read at all,
// and whether the length it announces fits.
bool body_wanted(Reception& reception) {
    constexpr long kNoContent = 204;
    constexpr long kNotModified = 304;
    const long status = reception.answer.status;
    // Comes before the length check: an unwanted error body is skipped without a failure, however
    // large it claims to be.
    if (!reception.read_unsuccessful_body && !is_success_status(status)) {
        reception.body_skipped = true;
        return false;
    }
    // These two never carry a body, whatever they announce.
    if (status == kNoContent || status == kNotModified) return true;
    // With a limit of 1000, an announced 1000 passes and 1001 is refused. An answer that announces
    // no length passes here and is counted piece by piece in on_body_bytes.
    const std::optional<uint64_t> length = announced_length(reception.answer);
    if (length && *length > reception.max_body_bytes) {
        reception.body_too_large = true;
        return false;
    }
    return true;
}

// Called once per header line of every answer, interim ones (1xx) included;
// only the final answer's head counts.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reception = *static_cast<Reception*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // Each status line starts afresh, so headers of an interim answer such as a 103 do not mix
        // with those of the final one.
        reception.answer = HttpAnswer{};
        reception.head_complete = false;
        // "HTTP/1.1 404 Not Found" and "HTTP/2 200" give 404 and 200. Without a blank the status
        // stays 0, and the end of that head is then passed over like an interim one.
        const std::size_t blank = line.find(' ');
        if (blank != std::string_view::npos)
            reception.answer.status = std::strtol(line.data() + blank + 1, nullptr, 10);
        return bytes;
    }
    if (trim_header_blanks(line).empty()) {
        if (reception.answer.status < 200) return bytes;  // the end of an interim answer
        reception.head_complete = true;
        // Anything but `bytes` makes libcurl end the transfer here.
        return body_wanted(reception) ? bytes : 0;
    }
    // Only the first colon separates, so a value may hold colons of its own.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bytes;
    HttpHeader header{std::string(trim_header_blanks(line.substr(0, colon))),
                      std::string(trim_header_blanks(line.substr(colon + 1)))};
    // With a repeated Content-Type the last one stands here, while header_value returns the first.
    if (equals_ignoring_ascii_case(header.name, "content-type")) reception.answer.content_type = header.value;
    reception.answer.headers.push_back(std::move(header));
    return bytes;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reception = *static_cast<Reception*>(user);
    const std::size_t bytes = size * count;
    // Subtracting avoids a sum that could overflow, and cannot wrap because body_bytes stays
    // within the limit. With a limit of 10 and 8 bytes counted, 2 more pass; a piece of 3 is
    // dropped whole and the body keeps its 8.
    if (bytes > reception.max_body_bytes - reception.body_bytes) {
        // Anything but `bytes` makes libcurl end the transfer.
        reception.body_too_large = true;
        return 0;
    }
    reception.body_bytes += bytes;
    if (reception.body_sink) {
        // The span points into libcurl's buffer, which holds these bytes only during this call. A
        // sink that needs them longer must copy them.
        reception.body_sink(std::span(reinterpret_cast<const uint8_t*>(data), bytes));
    } else {
        reception.answer.body.append(data, bytes);
    }
    return bytes;
}

// A code not listed here goes on to the later cases of classify_failure, with Send as the last
// resort. The dictation then shows its network error text instead of the one for a missing
// connection.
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

// Called when the transfer failed before the final head was whole. The order of the tests decides:
// CURLE_COULDNT_CONNECT with ETIMEDOUT from the system is a Timeout, although the code is also in
// the list of connection failures.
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

bool append_header(curl_slist*& list, const std::string& line) {
    // On failure the old list is left as it was, so `list` must keep pointing at it for the
    // deleter to free. On success libcurl has copied the line.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
}

// libcurl drops a header given as "Name:"; "Name;" sends it with an empty value.
std::string header_line(const HttpHeader& header) {
    return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

bool attach_form(Transfer& transfer, const HttpFilePart& part) {
    // Stored in the transfer at once, so a failure in a later step still leaves the form to the
    // deleter.
    transfer.form = curl_mime_init(transfer.handle);
    if (transfer.form == nullptr) return false;
    curl_mimepart* field = curl_mime_addpart(transfer.form);
    // libcurl copies the names and the content, so the request may go before the transfer runs.
    // The explicit size lets the content hold zero bytes.
    return field != nullptr && curl_mime_name(field, part.name.c_str()) == CURLE_OK &&
           curl_mime_filename(field, part.file_name.c_str()) == CURLE_OK &&
           curl_mime_type(field, part.content_type.c_str()) == CURLE_OK &&
           curl_mime_data(field, reinterpret_cast<const char*>(part.content.data()), part.content.size()) ==
               CURLE_OK &&
           curl_easy_setopt(transfer.handle, CURLOPT_MIMEPOST, transfer.form) == CURLE_OK;
}

bool set_limits(CURL* handle, const TransferSettings& settings) {
    // Zero means "not set": the option is left alone and libcurl's default applies.
    const auto set_if = [handle](CURLoption option, long value) {
        return value == 0 || curl_easy_setopt(handle, option, value) == CURLE_OK;
    };
    return (settings.share == nullptr ||
            curl_easy_setopt(handle, CURLOPT_SHARE, settings.share) == CURLE_OK) &&
           set_if(CURLOPT_TIMEOUT_MS, settings.total_timeout_ms) &&
           set_if(CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms) &&
           set_if(CURLOPT_MAXAGE_CONN, settings.max_connection_age_seconds) &&
           set_if(CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes) &&
           set_if(CURLOPT_LOW_SPEED_TIME, settings.low_speed_seconds) &&
           set_if(CURLOPT_BUFFERSIZE, settings.receive_buffer_bytes);
}

// Every option the program's requests carry, then the request's own.
bool configure(Transfer& transfer, const HttpRequest& request, const TransferSettings& settings) {
    CURL* handle = transfer.handle;
    transfer.reception.max_body_bytes = request.max_body_bytes;
    transfer.reception.read_unsuccessful_body = request.read_unsuccessful_body;
    transfer.reception.body_sink = request.body_sink;
    // The chain stops at the first option refused, which ends as a Builder failure. The parsed URL
    // and the Reception are passed as pointers, not copied. NOSIGNAL keeps libcurl from using
    // signals for its time-outs, which a program with several threads needs.
    bool ok = set_limits(handle, settings) &&
              curl_easy_setopt(handle, CURLOPT_CURLU, transfer.url) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              // Verbose output would write the Authorization header.
              curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols.data()) == CURLE_OK &&
              // Redirects are not followed: the tokens in our headers must
              // never travel to a host the request did not name.
              curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              // A proxy's own "200 Connection established" is not the answer.
              curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header_line) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer.reception) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body_bytes) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer.reception) == CURLE_OK;
    if (!ok) return false;

    for (const HttpHeader& header : request.headers) {
        if (!append_header(transfer.headers, header_line(header))) return false;
    }
    // A POST counts as having a body even when it is empty, so it goes out as a POST with length
    // 0.
    const bool has_body = request.file_part || !request.body.empty() || request.method == "POST";
    // The answer comes faster without waiting for a "100 Continue" first.
    if (has_body && !append_header(transfer.headers, "Expect:")) return false;
    // libcurl does not copy the list; the transfer keeps it until the handle is gone.
    if (curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.headers) != CURLE_OK) return false;

    if (request.file_part) {
        if (!attach_form(transfer, *request.file_part)) return false;
    } else if (has_body) {
        // The size must be set first: COPYPOSTFIELDS copies that many bytes at once, and without a
        // size it would stop at the first zero byte.
        ok = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request.body.c_str()) == CURLE_OK;
        if (!ok) return false;
    }
    // libcurl sends GET without a body and POST with one by itself. Anything else, such as a
    // DELETE or a PUT, needs its method named; a GET with a body would otherwise leave as a POST.
    const bool method_follows_from_body =
        (request.method == "GET" && !has_body) || (request.method == "POST" && has_body);
    if (!method_follows_from_body &&
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()) != CURLE_OK) {
        return false;
    }
    return true;
}

}  // namespace

// Gives either a transfer ready to run or the reason for refusing it, never both; callers test the
// transfer for null and then use `refused`. An early return frees what was built so far through
// TransferPtr.
PreparedTransfer prepare_transfer(const HttpRequest& request, const TransferSettings& settings) {
    TransferPtr transfer(new Transfer);
    // Kept for failure texts: the shared client's worker drops the request before the outcome is
    // known.
    transfer->url_text = request.url;
    transfer->url = curl_url();
    if (transfer->url == nullptr) return {nullptr, HttpFailure{HttpFailureKind::Builder, {}}};
    if (std::optional<HttpFailure> refused = check_request(request, transfer->url)) {
        return {nullptr, std::move(refused)};
    }
    transfer->handle = curl_easy_init();
    if (transfer->handle == nullptr || !configure(*transfer, request, settings)) {
        return {nullptr, failure_with_url(HttpFailureKind::Builder, request.url)};
    }
    return {std::move(transfer), std::nullopt};
}

CURL* transfer_handle(Transfer& transfer) {
    return transfer.handle;
}

// Moves the answer out, so it is good for one call per transfer. It needs the handle still alive,
// because classify_failure asks it for the system's error.
HttpOutcome transfer_outcome(Transfer& transfer, CURLcode code) {
    Reception& reception = transfer.reception;
    if (code == CURLE_OK && reception.head_complete) return {std::move(reception.answer), std::nullopt};
    if (reception.head_complete) {
        // A 404 with read_unsuccessful_body false comes here: the header callback returned 0,
        // libcurl reports an error, yet the caller gets the answer without a failure.
        if (reception.body_skipped) return {std::move(reception.answer), std::nullopt};
        // Once the head is in, the code no longer matters: a time-out in the middle of the body is
        // a Body failure, not a Timeout.
        const HttpFailureKind kind =
            reception.body_too_large ? HttpFailureKind::TooLarge : HttpFailureKind::Body;
        return {std::move(reception.answer), HttpFailure{kind, {}}};
    }
    // libcurl saw no error, yet no final head was completed, so there is no answer to give.
    if (code == CURLE_OK) return {std::nullopt, failure_with_url(HttpFailureKind::Send, transfer.url_text)};
    return {std::nullopt, classify_failure(transfer.handle, code, transfer.url_text)};
}

// Runs the request on the calling thread and returns when it has ended. The handle is freed on
// return, and with it any connection that settings.share does not hold.
HttpOutcome perform_transfer(const HttpRequest& request, const TransferSettings& settings) {
    // Runs once, at the first call, and keeps the result: if it failed, every later call is
    // refused as well.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return {std::nullopt, HttpFailure{HttpFailureKind::Builder, {}}};
    PreparedTransfer prepared = prepare_transfer(request, settings);
    if (!prepared.transfer) return {std::nullopt, std::move(prepared.refused)};
    const CURLcode code = curl_easy_perform(transfer_handle(*prepared.transfer));
    return transfer_outcome(*prepared.transfer, code);
}

}  // namespace murmo
