#pragma once
// The URLs of the update check and download: parsed by the HTTP client's own
// URL parser, and held to one transport rule.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo::updater {

struct UrlParts {
    std::string text;    // the URL as the parser writes it back
    std::string scheme;  // lower case
    std::string host;    // as the parser gives it ("[::1]" for IPv6)
};

// An absolute URL, or the parser's message ("relative URL without a base"
// when no scheme begins the text).
Result<UrlParts> parse_absolute_url(std::string_view text);

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// The updater speaks https, and plain http only to this machine itself.
bool transport_allowed(const UrlParts& url);

// A redirect may lead to https, and to plain http only from this machine to
// itself.
bool redirect_allowed(const UrlParts& from, const UrlParts& to);

// The text of a request refused by the transport rule.
std::string insecure_url_text(std::string_view url);

}  // namespace murmo::updater
