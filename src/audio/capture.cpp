/*
 * Turns the packets of a running input stream into a recording, level meter events and voice
 * detection. Each packet first stamps the shared clocks, then, under the recorder's mutex, is
 * either dropped or added to the recording and to two accumulators. A full accumulator is used
 * whole and emptied: one yields the 32 meter levels, the other a mono frame for the detector. The
 * accumulators belong to one stream, while the recorder is shared.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/mono.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "vad/detector.h"

namespace murmo {
namespace {

// An RMS of 0.1 reads as 0.6, and 0.2 is capped at 1. NaN needs its own check because std::min
// would return it: comparisons with NaN are false.
float bin_level(std::span<const float> bin) {
    const float level = kLevelGain * frame_rms(bin);
    // NaN (a NaN sample) and infinity both read as full scale.
    if (std::isnan(level)) return 1.0f;
    return std::min(level, 1.0f);
}

nlohmann::ordered_json waveform_payload(const std::array<float, kWaveformBins>& levels, bool is_speaking) {
    nlohmann::ordered_json payload;
    payload["levels"] = levels;
    payload["is_speaking"] = is_speaking;
    return payload;
}

bool holds_signal(std::span<const float> packet) {
    // A NaN is not equal to 0 either: it counts as signal.
    return std::any_of(packet.begin(), packet.end(), [](float x) { return x != 0.0f; });
}

}  // namespace

InputCallbackState make_input_callback_state(std::shared_ptr<RecorderState> recorder, InputConfig config) {
    InputCallbackState state;
    state.recorder = std::move(recorder);
    state.waveform_chunk = waveform_chunk(config);
    state.vad_chunk = vad_chunk(config.sample_rate);
    state.waveform_acc.reserve(state.waveform_chunk);
    state.vad_acc.reserve(state.vad_chunk);
    return state;
}

// 3200 samples give 32 bins of 100. With 10 samples the bin size is 1, so bins 0 to 9 hold one
// sample each and the rest are 0. A remainder of the division by 32 is left out.
std::array<float, kWaveformBins> waveform_levels(std::span<const float> samples) {
    std::array<float, kWaveformBins> levels{};
    const std::size_t n = samples.size();
    if (n == 0) return levels;
    const std::size_t bin_size = std::max<std::size_t>(n / kWaveformBins, 1);
    for (std::size_t k = 0; k < kWaveformBins; ++k) {
        const std::size_t begin = std::min(k * bin_size, n);
        const std::size_t end = std::min(begin + bin_size, n);
        // Bins past the last of fewer than 32 samples hold nothing: quiet.
        levels[k] = begin == end ? 0.0f : bin_level(samples.subspan(begin, end - begin));
    }
    return levels;
}

void on_input_data(InputCallbackState& state, std::span<const float> packet) {
    // Stamped before the lock and the recording check, so the clocks also move between recordings.
    last_callback_ms.store(millis_since_start());
    if (holds_signal(packet)) last_signal_ms.store(millis_since_start());

    RecorderState& recorder = *state.recorder;
    // Held through the events too: emitting only queues them.
    std::lock_guard lock(recorder.mutex);
    // Emptied so that the next recording's first meter and detector frame hold nothing from the
    // previous one.
    if (!recorder.recording) {
        state.waveform_acc.clear();
        state.vad_acc.clear();
        return;
    }
    recorder.samples.insert(recorder.samples.end(), packet.begin(), packet.end());
    state.waveform_acc.insert(state.waveform_acc.end(), packet.begin(), packet.end());
    state.vad_acc.insert(state.vad_acc.end(), packet.begin(), packet.end());
    for (float x : packet) {
        // A NaN compares false and never becomes the peak.
        if (std::fabs(x) > recorder.peak) recorder.peak = std::fabs(x);
    }

    // At most one event per packet, with all that has gathered: a chunk of 1600 and packets of 512
    // send 2048 samples at the fourth packet. The speaking flag comes from earlier packets, as the
    // detector runs below.
    if (state.waveform_acc.size() >= state.waveform_chunk) {
        const auto levels = waveform_levels(state.waveform_acc);
        const bool is_speaking = recorder.vad.speaking;
        state.waveform_acc.clear();
        shell::emit(kWaveformEvent, waveform_payload(levels, is_speaking));
    }
    if (state.vad_acc.size() >= state.vad_chunk) {
        const std::vector<float> frame = mix_to_mono(state.vad_acc, recorder.channels);
        state.vad_acc.clear();
        process_frame(recorder.vad, frame);
        // The flag limits the event to the first detected speech; nothing here clears it.
        if (!recorder.speech_signalled && recorder.vad.speaking) {
            recorder.speech_signalled = true;
            shell::emit(kSpeechDetectedEvent);
        }
    }
}

void on_stream_error(const std::string& error) {
    LOG_ERROR(logging::kAudio, "{} error: {}", kAudioLayerName, error);
}

}  // namespace murmo
