#pragma once
// The requests and answers of the program's HTTP clients, and the texts that
// describe what went wrong with them, as error texts and log lines carry them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmo {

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
    // grow past this, or before it starts when its announced length does.
    std::size_t max_body_bytes = kHttpMaxBodyBytes;
    // When false, an answer outside 200 to 299 ends the exchange at its head:
    // its body is never read.
    bool read_unsuccessful_body = true;
    // When set, the body goes here piece by piece as it arrives, and the
    // answer's `body` stays empty. Called on the transfer's thread; it must
    // not throw.
    std::function<void(std::span<const uint8_t> piece)> body_sink = nullptr;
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
    Timeout,   // a time-out ran out (or the system timed a connection out) before the head arrived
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

// Either no answer (failure only), a complete answer (answer only), or an
// answer whose body was cut short (both).
struct HttpOutcome {
    std::optional<HttpAnswer> answer;
    std::optional<HttpFailure> failure;
};

// The client's own description of a failure: "builder error", "error
// sending request for url (https://…)", "request or response body error", …
std::string describe_http_failure(const HttpFailure& failure);

// The value of the answer's first header called `name` (in any letter case).
std::optional<std::string_view> header_value(const HttpAnswer& answer, std::string_view name);

// The body's length as "Content-Length" announces it, when that is a plain
// unsigned decimal number.
std::optional<uint64_t> announced_length(const HttpAnswer& answer);

// What the client says of a body that is not the JSON the caller expected.
inline constexpr std::string_view kUndecodableBodyText = "error decoding response body";

// A header line's name or value without the blanks, tabs and line break
// around it.
std::string_view trim_header_blanks(std::string_view text);

// "401 Unauthorized", "204 No Content"; "599 <unknown status code>" for a
// code without a standard reason phrase.
std::string status_with_reason(long status);

// The standard reason phrase of `status`, or empty.
std::string_view reason_phrase(long status);

inline bool is_success_status(long status) {
    constexpr long kFirstSuccessStatus = 200;
    constexpr long kLastSuccessStatus = 299;
    return status >= kFirstSuccessStatus && status <= kLastSuccessStatus;
}

}  // namespace murmo
