#pragma once
// The updater's HTTP exchanges: one GET with a client of its own, bounded in
// time and size, following redirects only where the transport rule allows.
//
//     FetchOutcome outcome = fetch({url, "application/json", FetchLimits{}, on_piece});

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murmo::updater {

// A connection must open in time and an answer must keep arriving.
inline constexpr std::chrono::milliseconds kUpdaterConnectTimeout{15'000};
inline constexpr long kUpdaterLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kUpdaterLowSpeedWindow{30};
inline constexpr int kUpdaterMaxRedirects = 10;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{256} << 20;

// The slowest line an update is meant to arrive over: 256 kbit/s, a weak
// mobile connection that still works. A server that keeps just above the
// low-speed limit would otherwise hold a request for hours.
inline constexpr uint64_t kSlowestLineBytesPerSecond = uint64_t{32} * 1024;

// The most a request may take in all, redirects included: its connection,
// then a body of `max_body_bytes` over the slowest line. For a package at
// its cap, 15 s + 8192 s, about 2 h 17 min.
constexpr std::chrono::seconds total_timeout_for(uint64_t max_body_bytes) {
    return std::chrono::ceil<std::chrono::seconds>(kUpdaterConnectTimeout) +
           std::chrono::seconds((max_body_bytes + kSlowestLineBytesPerSecond - 1) /
                                kSlowestLineBytesPerSecond);
}

struct FetchLimits {
    std::chrono::milliseconds connect_timeout = kUpdaterConnectTimeout;
    long low_speed_bytes_per_second = kUpdaterLowSpeedBytesPerSecond;
    std::chrono::seconds low_speed_window = kUpdaterLowSpeedWindow;
    uint64_t max_body_bytes = kMaxManifestBytes;
    std::chrono::milliseconds total_timeout = total_timeout_for(kMaxManifestBytes);
};

// The limits of a request whose body may be up to `max_body_bytes`.
FetchLimits limits_for_body_of(uint64_t max_body_bytes);

struct FetchRequest {
    std::string url;
    std::string accept;  // the "Accept" header
    FetchLimits limits;
    // Each piece of a successful answer's body as it arrives; it must not
    // throw.
    std::function<void(std::span<const uint8_t> piece)> on_piece;
};

struct FetchOutcome {
    // The final answer's status; 0 when no answer arrived. The body of an
    // answer outside 200 to 299 is not read.
    long status = 0;
    // The client's text when no answer arrived, or when the body of a
    // successful one broke off or grew beyond the cap.
    std::optional<std::string> failure;
    // The body's length as the final answer announced it, when it did.
    std::optional<uint64_t> announced_length;
};

FetchOutcome fetch(const FetchRequest& request);

// "murmo-updater/0.1.16".
std::string updater_user_agent();

// The text of an answer beyond `max_bytes`.
std::string too_large_text(uint64_t max_bytes);

}  // namespace murmo::updater
