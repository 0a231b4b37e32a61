#pragma once
// The updater's HTTP exchanges: one GET with a client of its own, bounded in
// time and size, following redirects only where the transport rule allows.
//
//     FetchOutcome outcome = fetch({url, "application/json", manifest_limits(), nullptr, on_piece});

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murmo::updater {

// Nothing bounds a request as a whole (a download may take long), but a
// connection must open in time and an answer must keep arriving.
inline constexpr std::chrono::milliseconds kUpdaterConnectTimeout{15'000};
inline constexpr long kUpdaterLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kUpdaterLowSpeedWindow{30};
inline constexpr int kUpdaterMaxRedirects = 10;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{256} << 20;

struct FetchLimits {
    std::chrono::milliseconds connect_timeout = kUpdaterConnectTimeout;
    long low_speed_bytes_per_second = kUpdaterLowSpeedBytesPerSecond;
    std::chrono::seconds low_speed_window = kUpdaterLowSpeedWindow;
    uint64_t max_body_bytes = kMaxManifestBytes;
};

struct FetchRequest {
    std::string url;
    std::string accept;  // the "Accept" header
    FetchLimits limits;
    // Before the body of a successful answer, with its announced length
    // when "Content-Length" holds a valid one (never above the cap).
    std::function<void(std::optional<uint64_t> length)> on_head;
    // Each piece of a successful answer's body as it arrives.
    std::function<void(std::span<const uint8_t> piece)> on_piece;
};

struct FetchOutcome {
    // The final answer's status; 0 when no answer arrived. The body of an
    // answer outside 200 to 299 is not read.
    long status = 0;
    // The client's text when no answer arrived, or when the body of a
    // successful one broke off or grew beyond the cap.
    std::optional<std::string> failure;
};

FetchOutcome fetch(const FetchRequest& request);

// "murmo-updater/0.1.16".
std::string updater_user_agent();

// The text of an answer beyond `max_bytes`.
std::string too_large_text(uint64_t max_bytes);

}  // namespace murmo::updater
