/*
 * Parses URLs with libcurl and decides which of them the updater may contact. parse_absolute_url
 * yields scheme and host in lower case, and the loopback, transport and redirect tests compare
 * exactly, so they depend on parts in that form.
 */
#include "updater/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/ascii.h"
#include "transcribe/curl_url.h"

namespace murmo::updater {
namespace {

constexpr std::string_view kRelativeUrl = "relative URL without a base";

// A scheme, as RFC 3986 writes it, followed by ":".
bool starts_with_scheme(std::string_view text) {
    const size_t colon = text.find(':');
    // "example.org/latest.json" fails for want of a colon, while "localhost:8080" passes, because
    // "localhost" has the shape of a scheme.
    if (colon == 0 || colon == std::string_view::npos) return false;
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(text[0])) return false;
    for (const char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

Result<UrlParts> parse_absolute_url(std::string_view text) {
    // Tested before libcurl sees the text, so that a missing scheme gets this message rather than
    // one of the parser's.
    if (!starts_with_scheme(text)) return make_error(std::string(kRelativeUrl));
    const CurlUrlPtr url(curl_url());
    if (!url) return make_error("out of memory");
    // curl_url_set reads up to a NUL, which a string_view does not guarantee at its end.
    const std::string copy(text);
    // Bytes a URL cannot hold (a NUL, a line break) would let the text mean
    // something other than what was written.
    if (copy.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        return make_error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    }
    // The flag also accepts schemes libcurl cannot transfer, so success here does not mean the URL
    // may be fetched; transport_allowed decides that.
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
        return make_error(curl_url_strerror(code));
    }
    UrlParts parts;
    parts.text = curl_url_part(url.get(), CURLUPART_URL).value_or(copy);
    parts.scheme = ascii_lowercase(curl_url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    parts.host = ascii_lowercase(curl_url_part(url.get(), CURLUPART_HOST).value_or(""));
    return parts;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The parser writes IPv4 addresses in their dotted decimal form.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

bool transport_allowed(const UrlParts& url) {
    return url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host));
}

bool redirect_allowed(const UrlParts& from, const UrlParts& to) {
    if (to.scheme == "https") return true;
    return to.scheme == "http" && is_loopback_host(to.host) && is_loopback_host(from.host);
}

std::string insecure_url_text(std::string_view url) {
    return fmt::format("refusing {}: the updater only uses https (plain http only on this machine)", url);
}

}  // namespace murmo::updater
