#pragma once
// The sound server as the microphone code sees it: the default microphone,
// the names of the input devices, the microphone's mute flag, and a running
// capture stream of 32-bit float samples whose callbacks come on a capture
// thread of the layer's own. No sound-server type crosses this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmo {

// Goes in front of the stream errors that reach the log.
inline constexpr std::string_view kAudioLayerName = "PulseAudio";

enum class SampleFormat { F32, I16, Other };

// One range of input settings a device accepts.
struct SupportedInputConfig {
    uint16_t channels = 0;
    uint32_t min_sample_rate = 0;
    uint32_t max_sample_rate = 0;
    SampleFormat sample_format = SampleFormat::Other;
};

struct InputConfig {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;

    bool operator==(const InputConfig&) const = default;
};

// A snapshot of one capture device, taken in one question to the server.
struct InputDevice {
    std::string id;    // the server's name for it, used to open it
    std::string name;  // what the user sees (the description)
    std::vector<SupportedInputConfig> supported_configs;
    InputConfig default_config;
};

// The default microphone; none when the server cannot be asked, names no
// default source, or names a monitor of an output (which hears the speakers,
// not the user).
std::optional<InputDevice> default_input_device();

// The names of all capture devices, monitors left out, in the server's order.
Result<std::vector<std::string>> input_device_names();

// The default microphone's mute flag as the server last told it; an error
// when there is no default microphone or the server does not answer. A
// connection of its own follows the server's change notices from the first
// call on, so only that call waits for the server.
Result<bool> default_input_muted();

// Both run on the stream's capture thread, one call at a time. After an error
// the capture thread ends: no further call of either.
struct InputStreamCallbacks {
    std::function<void(std::span<const float> interleaved)> on_data;
    std::function<void(const std::string& error)> on_error;
    // Asked after each batch of packets: whether every packet matters as
    // soon as it can come (a recording is on). While it answers no, the
    // stream delivers in blocks of about kIdlePacketMs, which spares the
    // machine most wake-ups while the microphone only waits; nothing is lost,
    // the audio just comes later. None: always quick.
    std::function<bool()> wants_quick_packets;
};

inline constexpr uint32_t kQuickPacketMs = 10;
inline constexpr uint32_t kIdlePacketMs = 100;

struct InputStream;
struct InputStreamCloser {
    // Stops the capture and waits until the capture thread has let go of the
    // callbacks (and everything they own).
    void operator()(InputStream* stream) const;
};
using InputStreamHandle = std::unique_ptr<InputStream, InputStreamCloser>;

// A stream of 32-bit float samples from `device` at `config`, in packets of
// about kQuickPacketMs (kIdlePacketMs while no packet is wanted quickly), not
// yet delivering. The callbacks belong to the stream from
// here on.
Result<InputStreamHandle> build_input_stream(const InputDevice& device, InputConfig config,
                                             InputStreamCallbacks callbacks);

// Starts delivery on the capture thread.
Result<void> start_input_stream(InputStream& stream);

}  // namespace murmo
