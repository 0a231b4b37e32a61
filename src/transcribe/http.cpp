/*
 * Turns failures and status codes into the texts that errors and logs carry, and reads single
 * values out of received headers. The functions keep no state and can be called in any order. The
 * status text is built on the reason-phrase table, and the announced length on the header look-up.
 * Header look-up and trimming return views into the caller's storage, so the answer or text passed
 * in must outlive them.
 */
#include "transcribe/http.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace murmo {

// Timeout, Connect and Send give the same text, so a caller that must tell them apart has to look
// at the kind, not at this string. The switch has no default, which lets the compiler warn when a
// new kind is added without a text.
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
            text = kUndecodableBodyText;
            break;
    }
    // Whether an address appears depends only on the field being filled, not on the kind: whoever
    // builds the failure decides. It is inserted unchanged.
    if (!failure.url.empty()) text += " for url (" + failure.url + ")";
    return text;
}

// The phrases are string literals, so the returned views stay valid for the whole run.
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
        // Codes absent from the table, such as 306 or 299, end here; the empty view is the signal
        // status_with_reason tests for.
        default:
            return {};
    }
}

// With repeated headers the first one received wins. A header that is present but empty gives an
// empty view, which differs from nullopt for an absent one.
std::optional<std::string_view> header_value(const HttpAnswer& answer, std::string_view name) {
    for (const HttpHeader& header : answer.headers) {
        if (equals_ignoring_ascii_case(header.name, name)) return header.value;
    }
    return std::nullopt;
}

// A sign, a blank or a list such as "10, 10" makes the whole value count as not announced. "0" is
// a real length of zero, distinct from nullopt.
std::optional<uint64_t> announced_length(const HttpAnswer& answer) {
    const std::optional<std::string_view> text = header_value(answer, "content-length");
    // Without the empty test, an empty value would skip the loop and be reported as length 0.
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX; digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view trim_header_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line-break characters are removed at the end only; a leading one stops the loop above and
    // stays. Text made up only of blanks ends as an empty view.
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string status_with_reason(long status) {
    // The number is printed in either case, so 404 gives "404 Not Found" and an unlisted code can
    // still be identified from the text.
    const std::string_view reason = reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace murmo
