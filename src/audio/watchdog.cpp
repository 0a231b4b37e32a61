/*
 * Opens the microphone and then checks it once per period. Each pass reports a change of the mute
 * state first; a muted pass ends there, while the others hand the two shared time stamps, the
 * recording flag and the attempt count to assess_stall. On a stall the stream is dropped and
 * opened again on the same recorder. The attempt count lives in the loop and is carried from one
 * pass to the next.
 */
#include "audio/watchdog.h"

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio/microphone.h"
#include "audio/recorder.h"
#include "logging/logging.h"
#include "platform/audio.h"
#include "shell/event_names.h"
#include "shell/shell.h"

namespace murmo {
namespace {

// Another thread may write a stamp after now_ms was read. The plain unsigned difference would then
// wrap to a huge age and look like a stall.
uint64_t age_of(uint64_t now_ms, uint64_t stamp_ms) {
    return now_ms > stamp_ms ? now_ms - stamp_ms : 0;
}

// Stops at the maximum, because wrapping to 0 would bring the short signal limits back.
uint32_t one_more(uint32_t attempts) {
    return attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
}

// Gives a newly opened stream its full limits; with the old stamps the next pass could call it
// stalled at once.
void stamp_both_clocks() {
    last_callback_ms.store(millis_since_start());
    last_signal_ms.store(millis_since_start());
}

// A failed first opening leaves dictation dead until the microphone works,
// so it is tried again at every period; the error line is repeated only when
// the reason changes.
MicHandle prewarm() {
    std::string last_error;
    for (;;) {
        Result<MicHandle> opened = open_microphone();
        if (opened) {
            // From here on start_recording() finds a recorder.
            publish_recorder(opened->recorder);
            LOG_INFO(logging::kAudio, "Microfone pré-aquecido ✓ (captura instantânea no Ctrl+Shift)");
            stamp_both_clocks();
            return std::move(*opened);
        }
        if (opened.error() != last_error) {
            LOG_ERROR(logging::kAudio, "Falha ao pré-aquecer o microfone: {}", opened.error());
            last_error = opened.error();
        }
        std::this_thread::sleep_for(kWatchdogPeriod);
    }
}

void report_mute_change(bool muted) {
    if (muted) {
        LOG_WARN(logging::kAudio, "Microfone MUTADO no Windows — ditado vai captar silêncio; avisando a UI");
    } else {
        LOG_INFO(logging::kAudio, "Microfone desmutado no Windows ✓");
    }
    shell::emit(kMicMutedEvent, muted);
}

bool is_recording(RecorderState& recorder) {
    std::lock_guard lock(recorder.mutex);
    return recorder.recording;
}

}  // namespace

StallAssessment assess_stall(const StallInputs& inputs) {
    StallAssessment result;
    result.callback_age_ms = age_of(inputs.now_ms, inputs.last_callback_ms);
    result.signal_age_ms = age_of(inputs.now_ms, inputs.last_signal_ms);
    uint64_t signal_limit = inputs.recording ? kSignalLimitRecordingMs : kSignalLimitIdleMs;
    // Replaces the recording limit as well. A signal age of 25000 ms is a stall when idle (20000),
    // but not while recording (30000) or after two reopenings (300000).
    if (inputs.reopen_attempts >= kQuickReopenAttempts) signal_limit = kSignalLimitAfterAttemptsMs;
    result.reopen_attempts = result.signal_age_ms < kSignalFreshMs ? 0 : inputs.reopen_attempts;
    // Either age is enough. The callback limit does not grow with the attempts, so missing packets
    // still lead to a reopening when silence is tolerated longer.
    result.stalled = result.callback_age_ms > kCallbackStallMs || result.signal_age_ms > signal_limit;
    return result;
}

bool query_mic_muted() {
    Result<bool> muted = default_input_muted();
    return muted && *muted;
}

void mic_watchdog() {
    MicHandle handle = prewarm();
    // Held throughout, also while no stream runs.
    const std::shared_ptr<RecorderState> recorder = handle.recorder;
    // Starting from false makes a microphone that is already muted get reported on the first pass.
    bool last_muted = false;
    uint32_t reopen_attempts = 0;
    for (;;) {
        std::this_thread::sleep_for(kWatchdogPeriod);

        const bool muted = query_mic_muted();
        if (muted != last_muted) {
            last_muted = muted;
            report_mute_change(muted);
        }
        if (muted) {
            // A muted microphone is silent by choice; its silence counts from now.
            last_signal_ms.store(millis_since_start());
            continue;
        }

        StallInputs inputs;
        inputs.now_ms = millis_since_start();
        inputs.last_callback_ms = last_callback_ms.load();
        inputs.last_signal_ms = last_signal_ms.load();
        inputs.recording = is_recording(*recorder);
        inputs.reopen_attempts = reopen_attempts;
        const StallAssessment stall = assess_stall(inputs);
        // Stored before the early continue, so that a healthy pass also clears the count.
        reopen_attempts = stall.reopen_attempts;
        if (!stall.stalled) continue;

        LOG_WARN(logging::kAudio,
                 "Mic sem sinal (callback há {}s, sinal há {}s, tentativa {}) — reabrindo o dispositivo",
                 stall.callback_age_ms / 1000, stall.signal_age_ms / 1000, one_more(reopen_attempts));
        // Counted before the opening is tried, so failed openings count as well.
        reopen_attempts = one_more(reopen_attempts);
        handle.stream.reset();
        std::this_thread::sleep_for(kReopenPause);
        // The existing recorder must be passed on: publish_recorder keeps its first value, so
        // start_recording() would never see a new one.
        Result<MicHandle> reopened = open_microphone(recorder);
        if (!reopened) {
            LOG_ERROR(logging::kAudio, "Reabertura do mic falhou: {} — tentando em 5s", reopened.error());
            // The stamps are not renewed here, so the callback age keeps growing and brings
            // further tries even once the signal limit has been raised.
            continue;
        }
        handle = std::move(*reopened);
        stamp_both_clocks();
        LOG_INFO(logging::kAudio, "Microfone reaberto pelo vigia ✓");
    }
}

}  // namespace murmo
