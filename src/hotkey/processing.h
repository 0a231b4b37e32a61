#pragma once
// A finished recording on its way to transcription and the paste.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"
#include "hotkey/paste.h"
#include "hotkey/recording_end.h"
#include "transcribe/transcribe.h"

namespace murmo {

// Below either, a recording holds no speech worth sending.
inline constexpr float kSilencePeakLevel = 0.02f;
inline constexpr uint64_t kShortestRecordingMs = 350;
// Lets the window that got the focus back settle before its focused element
// is asked whether it takes text.
inline constexpr std::chrono::milliseconds kFocusSettleDelay{60};

// What processing does to the world outside, so that its order of events can
// be followed without a backend or a desktop. The defaults are the real ones.
struct ProcessingSteps {
    std::function<Result<TranscriptionResult>(const Endpoint&, std::vector<uint8_t>)> transcribe;
    std::function<bool()> refresh;
    // Starts reading the clipboard for the paste to put back, as soon as the
    // paste turn is held.
    std::function<void(const PasteTurn&)> save_clipboard;
    std::function<void()> restore_focus;
    std::function<bool()> is_text_field;
    // Runs within the paste turn that processing holds from the focus give-back
    // on; the text-field test goes as its `before_keys`, into the pause that
    // follows the clipboard write, and its answer tells the paste whether
    // anything will fetch the text.
    std::function<Result<void>(const PasteTurn&, std::string_view, const BeforeKeys&)> paste;
    // Counts the words and gives the week's total; the disk waits for
    // save_usage, after the paste.
    std::function<uint64_t(std::string_view)> record_usage;
    std::function<void()> save_usage;
    std::chrono::milliseconds focus_settle_delay = kFocusSettleDelay;
};

ProcessingSteps default_processing_steps();

// Announces the recording, drops silent or unsendable ones, transcribes
// (refreshing the token and retrying once after a rejected one), keeps and
// counts the text and pastes it. Every path ends with one "overlay:idle".
void process_recording_with(RecordingResult recording, const ProcessingSteps& steps);

// Runs on a thread of its own for each recording.
void process_recording(RecordingResult recording);

}  // namespace murmo
