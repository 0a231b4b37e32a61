#pragma once
// One request on a libcurl easy handle of its own: the checks that refuse a
// request before anything is sent, the options every request of the program
// carries, and the reading of the outcome. Every client builds on it: the
// shared one, whose transfers share a connection cache, and the fresh
// clients of a single request (the vocabulary's, the updater's).

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "transcribe/http.h"

namespace murmo {

struct TransferSettings {
    CURLSH* share = nullptr;              // none: a connection cache of the handle's own
    long total_timeout_ms = 0;            // 0: none
    long connect_timeout_ms = 0;          // 0: libcurl's own
    long max_connection_age_seconds = 0;  // 0: libcurl's own
    // A transfer that receives fewer than `low_speed_bytes` bytes per second
    // for `low_speed_seconds` seconds in a row is abandoned (0: never).
    long low_speed_bytes = 0;
    long low_speed_seconds = 0;
    long receive_buffer_bytes = 0;  // 0: libcurl's own
};

// The handle and what arrives of the answer. Lives until the transfer ends:
// libcurl writes into it from its callbacks.
struct Transfer;

struct TransferDeleter {
    void operator()(Transfer* transfer) const;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

// A transfer ready to be performed, or the failure that refused the request
// (nothing was sent then).
struct PreparedTransfer {
    TransferPtr transfer;
    std::optional<HttpFailure> refused;
};

PreparedTransfer prepare_transfer(const HttpRequest& request, const TransferSettings& settings);

CURL* transfer_handle(Transfer& transfer);

// What the transfer came to, once libcurl reports it done with `code`.
HttpOutcome transfer_outcome(Transfer& transfer, CURLcode code);

// The whole request on the calling thread, with a connection of its own that
// closes when it ends.
HttpOutcome perform_transfer(const HttpRequest& request, const TransferSettings& settings);

}  // namespace murmo
