#include "transcribe/fresh_http.h"

#include <atomic>

#include "transcribe/transfer.h"

namespace murmo {
namespace {

constexpr long kStallBytesPerSecond = 1;

std::atomic<long> g_stall_seconds{static_cast<long>(kFreshStallTime.count())};

}  // namespace

HttpOutcome send_on_fresh_client(const HttpRequest& request) {
    TransferSettings settings;
    settings.connect_timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kFreshConnectTimeout).count());
    settings.low_speed_bytes = kStallBytesPerSecond;
    settings.low_speed_seconds = g_stall_seconds.load();
    return perform_transfer(request, settings);
}

void set_fresh_client_stall_time_for_tests(std::chrono::seconds stall_time) {
    g_stall_seconds.store(static_cast<long>(stall_time.count()));
}

}  // namespace murmo
