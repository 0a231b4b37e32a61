#include "transcribe/fresh_http.h"

#include "transcribe/transfer.h"

namespace murmo {
namespace {

constexpr long kStallBytesPerSecond = 1;

}  // namespace

HttpOutcome send_on_fresh_client(const HttpRequest& request) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return {std::nullopt, HttpFailure{HttpFailureKind::Builder, {}}};
    TransferSettings settings;
    settings.connect_timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kFreshConnectTimeout).count());
    settings.low_speed_bytes = kStallBytesPerSecond;
    settings.low_speed_seconds = static_cast<long>(fresh_client_stall_time().count());
    PreparedTransfer prepared = prepare_transfer(request, settings);
    if (!prepared.transfer) return {std::nullopt, std::move(prepared.refused)};
    const CURLcode code = curl_easy_perform(transfer_handle(*prepared.transfer));
    return transfer_outcome(*prepared.transfer, code);
}

}  // namespace murmo
