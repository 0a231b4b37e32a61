#pragma once
// An energy detector on mono frames: it learns the background level while
// nobody speaks, calls a frame speech when it is several times louder, and
// ends an utterance after a run of quiet frames. It only drives the
// "speaking" flag of the level meter, the first-speech event and two log
// lines; the recording itself is never cut by it.

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace murmo {

inline constexpr std::size_t kVadFrameLen = 480;
inline constexpr std::size_t kVadHangoverFrames = 20;
inline constexpr float kVadSpeechRatio = 3.5f;
inline constexpr std::size_t kVadPrerollLimit = 3360;
inline constexpr float kVadInitialNoiseFloor = 0.002f;
inline constexpr float kVadLowestNoiseFloor = 0.0005f;
inline constexpr float kVadFloorKeep = 0.95f;
inline constexpr float kVadFloorLearn = 0.05f;
// Quiet frames at the end of an utterance that its reported length keeps.
inline constexpr std::size_t kVadKeptTrailingFrames = 2;
inline constexpr std::size_t kVadSpeechBufferRoom = 480000;
// The end line reports seconds as if the samples were 16 kHz mono.
inline constexpr float kVadReportRate = 16000.0f;

struct VoiceActivityDetector {
    std::vector<float> speech_buffer;  // the current utterance: pre-roll, then its frames
    std::deque<float> preroll;         // the latest samples of quiet frames
    std::size_t frame_len = kVadFrameLen;
    std::size_t hangover_frames = kVadHangoverFrames;
    float ratio = kVadSpeechRatio;
    std::size_t silence_frames = 0;
    std::size_t preroll_limit = kVadPrerollLimit;
    float noise_floor = kVadInitialNoiseFloor;
    bool speaking = false;
};

// A fresh detector, with room for a long utterance set aside.
VoiceActivityDetector make_voice_activity_detector();

// Outside an utterance with empty lists; the learned floor stays.
void reset_utterance(VoiceActivityDetector& detector);

// Square root of the mean square, in 32-bit floats; 0 for no samples.
float frame_rms(std::span<const float> frame);

// One detector step on one mono frame.
void process_frame(VoiceActivityDetector& detector, std::span<const float> frame);

}  // namespace murmo
