/*
 * Sends one request through perform_transfer with settings built anew on each call: a connect
 * timeout converted to milliseconds, and a low-speed limit of one byte per second over the stall
 * time.
 */
#include "transcribe/fresh_http.h"

#include "transcribe/transfer.h"

namespace murmo {
namespace {

constexpr long kStallBytesPerSecond = 1;

}  // namespace

HttpOutcome send_on_fresh_client(const HttpRequest& request) {
    TransferSettings settings;
    settings.connect_timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kFreshConnectTimeout).count());
    settings.low_speed_bytes = kStallBytesPerSecond;
    settings.low_speed_seconds = static_cast<long>(fresh_client_stall_time().count());
    return perform_transfer(request, settings);
}

}  // namespace murmo
