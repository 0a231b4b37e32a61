#include "transcribe/fresh_http.h"

#include <atomic>

#include "transcribe/transfer.h"

namespace murmo {
namespace {

constexpr long kStallBytesPerSecond = 1;

std::atomic<long> g_stall_seconds{static_cast<long>(kFreshStallTime.count())};

}  // namespace

HttpOutcome send_on_fresh_client(const HttpRequest& request) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return {std::nullopt, HttpFailure{HttpFailureKind::Builder, {}}};
    TransferSettings settings;
    settings.connect_timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kFreshConnectTimeout).count());
    settings.low_speed_bytes = kStallBytesPerSecond;
    settings.low_speed_seconds = g_stall_seconds.load();
    PreparedTransfer prepared = prepare_transfer(request, settings);
    if (!prepared.transfer) return {std::nullopt, std::move(prepared.refused)};
    const CURLcode code = curl_easy_perform(transfer_handle(*prepared.transfer));
    return transfer_outcome(*prepared.transfer, code);
}

void set_fresh_client_stall_time_for_tests(std::chrono::seconds stall_time) {
    g_stall_seconds.store(static_cast<long>(stall_time.count()));
}

}  // namespace murmo
