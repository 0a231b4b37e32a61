/*
 * Opens the default input device and connects its stream to a recorder. The steps build on each
 * other: find the device, choose a configuration, prepare the recorder for it, build the stream
 * with its callbacks, then start it. The first step that fails ends the opening with an error.
 */
#include "audio/microphone.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "audio/capture.h"
#include "audio/wav.h"
#include "logging/logging.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t millis_since(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A range of 8000 to 48000 gives 16000, while 44100 to 48000 gives 44100.
uint32_t rate_within(const SupportedInputConfig& config) {
    const bool covers_preferred =
        config.min_sample_rate <= kPreferredSampleRate && config.max_sample_rate >= kPreferredSampleRate;
    return covers_preferred ? kPreferredSampleRate : config.min_sample_rate;
}

}  // namespace

Result<InputConfig> choose_stream_config(std::span<const SupportedInputConfig> supported,
                                         InputConfig default_config) {
    // List order decides: the first float entry is taken even if a later one covers 16 kHz. Its 8
    // channels would become 2, whereas the default configuration is not capped.
    const auto first_float =
        std::find_if(supported.begin(), supported.end(),
                     [](const SupportedInputConfig& c) { return c.sample_format == SampleFormat::F32; });
    const InputConfig chosen =
        first_float != supported.end()
            ? InputConfig{rate_within(*first_float), std::min(first_float->channels, kMaxStreamChannels)}
            : default_config;
    // Every later step divides by the rate.
    if (chosen.sample_rate == 0) return make_error(kZeroSampleRateError);
    return chosen;
}

Result<MicHandle> open_microphone(std::shared_ptr<RecorderState> recorder) {
    const Clock::time_point t0 = Clock::now();
    // The sound server needs no host object: there is nothing to obtain.
    const uint64_t host_ms = millis_since(t0);

    const std::optional<InputDevice> device = default_input_device();
    if (!device) return make_error(kNoMicrophoneError);
    // Each of these times counts from t0, not from the previous step: device 12 and config 15 mean
    // that choosing took 3 ms.
    const uint64_t device_ms = millis_since(t0);
    LOG_INFO(logging::kAudio, "Microfone: {}", device->name);

    Result<InputConfig> chosen = choose_stream_config(device->supported_configs, device->default_config);
    if (!chosen) return Error{chosen.error()};
    const InputConfig config = *chosen;
    const uint64_t config_ms = millis_since(t0);
    LOG_INFO(logging::kAudio, "Config: {}Hz {} ch", config.sample_rate, config.channels);

    // A passed recorder may be in use by other threads, hence the lock. It is already reset if
    // building or starting the stream fails afterwards.
    if (recorder) {
        std::lock_guard lock(recorder->mutex);
        reset_for_stream(*recorder, config);
    } else {
        recorder = make_recorder_state(config);
    }

    InputStreamCallbacks callbacks;
    // The lambda owns its accumulators and is mutable because each packet changes them. Its shared
    // pointer keeps the recorder alive as long as the callback exists.
    callbacks.on_data = [state = make_input_callback_state(recorder, config)](
                            std::span<const float> packet) mutable { on_input_data(state, packet); };
    callbacks.on_error = on_stream_error;
    // Reads an atomic instead of taking the recorder's mutex; relaxed order is enough as no other
    // data is read on the strength of it.
    callbacks.wants_quick_packets = [recorder] {
        return recorder->recording_seen.load(std::memory_order_relaxed);
    };
    Result<InputStreamHandle> stream = build_input_stream(*device, config, std::move(callbacks));
    if (!stream) return make_error("Falha ao abrir stream: " + stream.error());
    // On failure the handle goes out of scope here, so no stream outlives the error.
    if (Result<void> started = start_input_stream(**stream); !started) {
        return make_error("Falha ao iniciar stream: " + started.error());
    }

    LOG_INFO(logging::kAudio, "Microfone aberto em {}ms (host={}ms device={}ms config={}ms)",
             millis_since(t0), host_ms, device_ms, config_ms);
    return MicHandle{std::move(*stream), std::move(recorder)};
}

}  // namespace murmo
