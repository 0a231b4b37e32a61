/*
 * Detects speech by comparing each frame's loudness with a noise floor it keeps learning.
 * process_frame must get the frames in order: while quiet they feed the floor and the preroll, a
 * loud one opens an utterance, and a long enough run of quiet ones closes it. All state lives in
 * the detector and is changed without a lock, so one detector must not be used by two threads at
 * once.
 */
#include "vad/detector.h"

#include <algorithm>
#include <cmath>

#include "logging/logging.h"

namespace murmo {

VoiceActivityDetector make_voice_activity_detector() {
    VoiceActivityDetector detector;
    // clear() leaves a vector's capacity alone, so this room serves later utterances as well.
    detector.speech_buffer.reserve(kVadSpeechBufferRoom);
    return detector;
}

void reset_utterance(VoiceActivityDetector& detector) {
    // noise_floor is left out on purpose of the reset: the level learned so far still applies to
    // the next utterance.
    detector.speaking = false;
    detector.silence_frames = 0;
    detector.speech_buffer.clear();
    detector.preroll.clear();
}

float frame_rms(std::span<const float> frame) {
    // Without this an empty frame would divide 0 by 0 and yield NaN.
    if (frame.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : frame) sum += x * x;
    return std::sqrt(sum / static_cast<float>(frame.size()));
}

namespace {

void learn_floor(VoiceActivityDetector& detector, float rms) {
    const float blended = kVadFloorKeep * detector.noise_floor + kVadFloorLearn * rms;
    // An infinite frame would otherwise pin the floor at infinity, and no
    // later frame of the process could ever count as speech again.
    detector.noise_floor =
        std::isfinite(blended) ? std::max(blended, kVadLowestNoiseFloor) : kVadLowestNoiseFloor;
}

void keep_as_preroll(VoiceActivityDetector& detector, std::span<const float> frame) {
    for (float x : frame) {
        // Drops the oldest sample once full: with a limit of 3, samples 1 to 5 leave 3, 4, 5. The
        // empty test prevents a pop from an empty queue when the limit is 0.
        if (detector.preroll.size() >= detector.preroll_limit && !detector.preroll.empty()) {
            detector.preroll.pop_front();
        }
        detector.preroll.push_back(x);
    }
}

void start_utterance(VoiceActivityDetector& detector, float rms, std::span<const float> frame) {
    detector.speaking = true;
    detector.silence_frames = 0;
    // The preroll goes in ahead of the frame to keep the samples in time order, and brings back
    // the soft onset that was still below the threshold.
    detector.speech_buffer.insert(detector.speech_buffer.end(), detector.preroll.begin(),
                                  detector.preroll.end());
    detector.preroll.clear();
    LOG_DEBUG(logging::kVad, "VAD: speech start (rms={:.4f}, floor={:.4f})", rms, detector.noise_floor);
    detector.speech_buffer.insert(detector.speech_buffer.end(), frame.begin(), frame.end());
}

void end_utterance(VoiceActivityDetector& detector) {
    // Compared before subtracting, so that a short silence cannot wrap below zero. With 10 quiet
    // frames, 3 of them kept and a frame_len of 160, the cut is 7 * 160 = 1120 samples.
    const std::size_t trailing = detector.silence_frames > kVadKeptTrailingFrames
                                     ? detector.silence_frames - kVadKeptTrailingFrames
                                     : 0;
    // Counts on frames of frame_len samples each; process_frame does not check their length.
    const std::size_t cut = trailing * detector.frame_len;
    const std::size_t kept = detector.speech_buffer.size() > cut ? detector.speech_buffer.size() - cut : 0;
    detector.speech_buffer.resize(kept);
    LOG_INFO(logging::kVad, "VAD: speech end ({} samples, {:.1f}s)", kept,
             static_cast<float>(kept) / kVadReportRate);
    detector.speaking = false;
    detector.silence_frames = 0;
    detector.speech_buffer.clear();
}

}  // namespace

void process_frame(VoiceActivityDetector& detector, std::span<const float> frame) {
    const float rms = frame_rms(frame);
    if (!detector.speaking) {
        // The floor learns from this frame before the comparison, so a loud frame slightly raises
        // the bar it must clear. During speech the floor stands still.
        learn_floor(detector, rms);
        // A NaN level compares false: it counts as quiet.
        if (rms > detector.noise_floor * detector.ratio) {
            start_utterance(detector, rms, frame);
        } else {
            keep_as_preroll(detector, frame);
        }
        return;
    }
    // Quiet frames are stored too, so short pauses stay inside the utterance.
    detector.speech_buffer.insert(detector.speech_buffer.end(), frame.begin(), frame.end());
    if (rms > detector.noise_floor * detector.ratio) {
        // One loud frame restarts the count: only consecutive quiet frames add up to
        // hangover_frames.
        detector.silence_frames = 0;
        return;
    }
    detector.silence_frames += 1;
    if (detector.silence_frames >= detector.hangover_frames) end_utterance(detector);
}

}  // namespace murmo
