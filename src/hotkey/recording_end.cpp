#include "hotkey/recording_end.h"

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "audio/wav.h"
#include "base/exception_guard.h"
#include "base/threads.h"
#include "hotkey/processing.h"
#include "hotkey/tail.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "shell/shell.h"

namespace murmo {
namespace {

void wait_out_tail() {
    for (int poll = 0; poll < kTailPolls; ++poll) {
        if (tail_cut_requested.load()) return;
        std::this_thread::sleep_for(kTailPollInterval);
    }
}

}  // namespace

Result<RecordingResult> stop_and_encode(RecorderState* recorder) {
    Result<StoppedRecording> stopped = stop_recording(recorder);
    if (!stopped) return Error{stopped.error()};
    // Still under the recorder's lock, which `stopped` holds until we return.
    Result<std::vector<float>> mono =
        to_mono_16k(stopped->samples, recorder->sample_rate, recorder->channels);
    if (!mono) return Error{mono.error()};
    LOG_INFO(logging::kAudio, "Parado: {}ms, {} amostras {}Hz/{}ch → {} amostras 16kHz/mono, peak={:.3f}",
             stopped->duration_ms, stopped->samples.size(), recorder->sample_rate, recorder->channels,
             mono->size(), recorder->peak);
    RecordingResult result;
    result.wav = encode_wav(*mono);
    result.duration_ms = stopped->duration_ms;
    result.peak_level = recorder->peak;
    return result;
}

namespace {

void finish_recording_steps(uint64_t generation) {
    wait_out_tail();
    if (recording_generation.load() != generation) {
        tail_running.store(false);
        return;
    }
    Result<RecordingResult> result = stop_and_encode(shared_recorder().get());
    // Each event is queued before tail_running clears: a chord press waiting
    // for the flag queues its "hotkey:record-start" only after it, so the
    // pages never see this recording's end after the next one's start.
    if (!result) {
        LOG_DEBUG(logging::kHotkey, "Release: {}", result.error());
        shell::emit(kOverlayIdleEvent);
        tail_running.store(false);
        return;
    }
    shell::emit(kRecordStopEvent);
    tail_running.store(false);
    spawn_thread("", [recording = std::move(*result)]() mutable { process_recording(std::move(recording)); });
}

}  // namespace

void finish_recording(uint64_t generation) {
    try {
        finish_recording_steps(generation);
    } catch (...) {
        // Left set, the flag would make every later chord press wait for a
        // tail that never ends; and nobody else will send the orb back to
        // idle. The thread's own handler logs the exception.
        (void)run_catching([] { shell::emit(kOverlayIdleEvent); }, [](std::optional<std::string_view>) {});
        tail_running.store(false);
        throw;
    }
}

}  // namespace murmo
