#pragma once
// The process's one HTTP client for the requests around a dictation (the
// transcription, the token refresh, the warm-up), with one worker thread for
// requests that nobody waits for. Every request shares one connection cache,
// so the connection a warm-up opens serves the transcription that follows.
//
// Typical use, on a plain thread that may wait:
//     HttpOutcome outcome = send_request(shared_http(), request);
// and from anywhere, without waiting:
//     start_without_waiting(shared_http(), [request] { send_request(shared_http(), request); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmo {

// Bounds each request as a whole: connecting, sending, waiting for the answer
// and reading its body.
inline constexpr std::chrono::milliseconds kHttpTotalTimeout{30'000};
// A connection left idle longer than this is closed rather than reused.
inline constexpr std::chrono::seconds kHttpPoolIdleTimeout{90};
// What is read of an answer's body at most, unless a request says otherwise:
// the backend's answers are a few kilobytes, and a body past this is no
// answer of it (a broken or hostile server) that must not fill the memory.
inline constexpr std::size_t kHttpMaxBodyBytes = std::size_t{4} * 1024 * 1024;

struct HttpHeader {
    std::string name;
    std::string value;
};

// The one file part of a multipart/form-data body.
struct HttpFilePart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::vector<uint8_t> content;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order
    std::string body;                 // none when empty
    // When set, the body is a multipart form holding only this part and
    // `body` is not used.
    std::optional<HttpFilePart> file_part;
    // Reading stops, with a TooLarge failure, once the answer's body would
    // grow past this.
    std::size_t max_body_bytes = kHttpMaxBodyBytes;
};

// The status line and headers of an answer, and its body as far as it was read.
struct HttpAnswer {
    long status = 0;
    std::string content_type;         // empty when the answer named none
    std::vector<HttpHeader> headers;  // in the order received
    std::string body;
};

enum class HttpFailureKind {
    Builder,   // the request could not be built: nothing was sent
    Timeout,   // the total time-out ran out (or the system timed a connection out) before the head arrived
    Connect,   // name resolution, TCP connection, proxy tunnel or TLS handshake failed
    Send,      // anything else before the answer's head arrived
    Redirect,  // a redirect could not be followed
    Body,      // the head arrived but the body could not be read completely (time-out included)
    TooLarge,  // the head arrived but the body grew past the request's limit
};

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Send;
    // The request's URL, for failures whose description names it; empty otherwise.
    std::string url;
};

// The client's own description of a failure, as error texts and log lines
// carry it: "builder error", "error sending request for url (https://…)",
// "request or response body error", …
std::string describe_http_failure(const HttpFailure& failure);

// Either no answer (failure only), a complete answer (answer only), or an
// answer whose body was cut short (both).
struct HttpOutcome {
    std::optional<HttpAnswer> answer;
    std::optional<HttpFailure> failure;
};

// The process-wide client. Opaque: users go through the functions below.
struct SharedHttp;

// Builds the client and its worker thread at the first call, whichever thread
// comes first (concurrent first callers wait for that one build); later calls
// only read. Failing to build either ends the process.
SharedHttp& shared_http();

// Runs `request` to completion on the calling thread and returns the outcome.
// Safe to call from several threads at once.
HttpOutcome send_request(SharedHttp& http, const HttpRequest& request);

// Hands `task` to the worker thread and returns at once; nobody learns its outcome.
void start_without_waiting(SharedHttp& http, std::function<void()> task);

// "401 Unauthorized", "204 No Content"; "599 <unknown status code>" for a
// code without a standard reason phrase.
std::string status_with_reason(long status);

// The standard reason phrase of `status`, or empty.
std::string_view reason_phrase(long status);

// Tests only: the total time-out of the requests that start after the call.
void set_shared_http_timeout_for_tests(std::chrono::milliseconds timeout);

}  // namespace murmo
