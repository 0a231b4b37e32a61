#pragma once
// URLs as the HTTP client's own parser reads them, for the clients that must
// see a URL as libcurl will (its host, a password to hide, a redirect's
// target).

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace murmo {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed URL as the parser writes it; none when it has none.
inline std::optional<std::string> curl_url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

}  // namespace murmo
