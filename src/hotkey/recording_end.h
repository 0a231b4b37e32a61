#pragma once
// The end of a recording: the tail after the chord release, the stop of the
// shared recorder, and the 16 kHz WAV file handed on for transcription.

#include <chrono>
#include <cstdint>
#include <vector>

#include "audio/recorder.h"
#include "base/result.h"

namespace murmo {

inline constexpr int kTailPolls = 50;
inline constexpr std::chrono::milliseconds kTailPollInterval{20};

struct RecordingResult {
    std::vector<uint8_t> wav;  // the whole file
    uint64_t duration_ms = 0;  // start to stop, tail included
    float peak_level = 0.0f;
    bool vad_trimmed = false;  // always false: the recording goes out whole
};

// Stops `recorder` and encodes what it recorded, all under its lock.
Result<RecordingResult> stop_and_encode(RecorderState* recorder);

// The body of the "tail-stop" thread that a chord release starts with the
// generation it read.
void finish_recording(uint64_t generation);

}  // namespace murmo
