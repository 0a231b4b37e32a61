// The detector's arithmetic: floor, threshold, pre-roll, hangover and trim,
// with the log lines it writes.
#include "vad/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

// A frame of `length` samples whose RMS is `rms` (alternating signs).
std::vector<float> frame_of_rms(float rms, size_t length = kVadFrameLen) {
    std::vector<float> frame(length);
    // Each sample's square is rms * rms, so the mean of the squares has the same value and its
    // root gives rms back. The alternating signs don't matter to the result.
    for (size_t i = 0; i < length; ++i) frame[i] = (i % 2 == 0) ? rms : -rms;
    return frame;
}

// For tests that read the detector's log lines: the log goes to a file in a folder of the test's
// own.
class DetectorLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // Debug level is needed because the start of speech is logged at debug; the end is logged
        // at info.
        logging::init_logging_with({"debug", logging::ColourChoice::Never, folder_.path / "log"});
    }
    void TearDown() override {
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    }

    // Called while the logger still has the file open, so it relies on lines being written out by
    // the time process_frame() returns.
    std::string log_text() const {
        std::ifstream in(folder_.path / "log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    testing::TempDir folder_;
};

TEST(FrameRms, IsTheRootMeanSquare) {
    // A frame without samples counts as silence instead of dividing by zero.
    EXPECT_EQ(frame_rms({}), 0.0f);
    EXPECT_NEAR(frame_rms(frame_of_rms(0.01f)), 0.01f, 1e-7);
    // (9 + 16) / 2 = 12.5, and the root is taken of that.
    EXPECT_FLOAT_EQ(frame_rms(std::vector<float>{3.0f, 4.0f}), std::sqrt(12.5f));
    EXPECT_TRUE(std::isnan(frame_rms(std::vector<float>{0.1f, std::numeric_limits<float>::quiet_NaN()})));
}

TEST(Detector, FloorFollowsQuietFramesAndThresholdIsThreeAndAHalfTimesIt) {
    struct Case {
        float floor_before;
        float rms;
        bool starts;
        float floor_after;
    };
    // The floor moves a twentieth of the way towards the frame: 0.95 * 0.002 + 0.05 * 0.01 =
    // 0.0024. Speech starts when the frame is above 3.5 times the new floor. In the last case the
    // floor becomes 0.11 and the threshold 0.385, so even 0.3 doesn't start it.
    const Case cases[] = {
        {0.002f, 0.002f, false, 0.002f},                                // 0.002 is not above 0.007
        {0.002f, 0.01f, true, 0.0024f},                                 // floor 0.0024, threshold 0.0084
        {0.002f, 0.0f, false, 0.0019f},                                 // the floor sinks in silence
        {0.0005f, 0.0f, false, 0.0005f},                                // but never below 0.0005
        {0.0005f, 0.0025f, true, 0.0006f}, {0.1f, 0.3f, false, 0.11f},  // a loud room raises the bar
    };
    for (const Case& c : cases) {
        VoiceActivityDetector detector = make_voice_activity_detector();
        detector.noise_floor = c.floor_before;
        process_frame(detector, frame_of_rms(c.rms));
        EXPECT_EQ(detector.speaking, c.starts) << c.floor_before << " / " << c.rms;
        EXPECT_NEAR(detector.noise_floor, c.floor_after, 1e-7) << c.floor_before << " / " << c.rms;
    }
}

TEST(Detector, NonFiniteFramesNeverLeaveTheFloorNonFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    VoiceActivityDetector detector = make_voice_activity_detector();
    detector.noise_floor = 0.05f;
    std::vector<float> frame = frame_of_rms(0.01f);
    // One bad sample makes the RMS of the whole frame NaN. The floor then falls to its lowest
    // value instead of staying at 0.05 or turning NaN.
    frame[7] = nan;
    process_frame(detector, frame);
    EXPECT_FALSE(detector.speaking);
    EXPECT_EQ(detector.noise_floor, kVadLowestNoiseFloor);

    // An infinite frame (or one whose squares overflow) must not pin the
    // floor at infinity, where no later frame could ever count as speech.
    for (float loud : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()}) {
        detector = make_voice_activity_detector();
        frame = frame_of_rms(0.01f);
        frame[7] = loud;
        process_frame(detector, frame);
        EXPECT_TRUE(std::isfinite(detector.noise_floor)) << loud;
        // The loud frame may have opened an utterance, inside which the floor doesn't move. The
        // reset ends it but keeps the floor, so the next two frames test that very floor.
        reset_utterance(detector);
        process_frame(detector, frame_of_rms(0.0f));
        process_frame(detector, frame_of_rms(0.05f));
        EXPECT_TRUE(detector.speaking) << loud;
    }
}

TEST(Detector, PrerollKeepsTheLatestQuietSamples) {
    constexpr float kStep = 1e-6f;
    VoiceActivityDetector detector = make_voice_activity_detector();
    for (int i = 0; i < 10; ++i) {
        std::vector<float> frame(kVadFrameLen, 0.0f);
        // The last sample of each frame carries the frame's number. At 9e-6 or less these frames
        // are far too quiet to start speech, so all of them go to the pre-roll.
        frame.back() = static_cast<float>(i) * kStep;
        process_frame(detector, frame);
    }
    // The limit of 3360 samples is seven frames of 480, so of the ten frames the first three have
    // been dropped.
    ASSERT_EQ(detector.preroll.size(), kVadPrerollLimit);
    EXPECT_EQ(detector.preroll.back(), 9 * kStep);
    // One frame length before the end lies the last sample of the ninth frame, which shows that
    // the order is kept.
    EXPECT_EQ(detector.preroll[kVadPrerollLimit - kVadFrameLen - 1], 8 * kStep);
}

TEST_F(DetectorLog, UtteranceIsReportedWithItsTrimmedLength) {
    VoiceActivityDetector detector = make_voice_activity_detector();
    for (int i = 0; i < 10; ++i) process_frame(detector, frame_of_rms(0.001f));  // fills the pre-roll
    ASSERT_EQ(detector.preroll.size(), 3360u);
    process_frame(detector, frame_of_rms(0.05f));
    ASSERT_TRUE(detector.speaking);
    // The pre-roll has moved to the front of the speech buffer, so that the beginning of the first
    // word isn't lost.
    EXPECT_TRUE(detector.preroll.empty());
    for (int i = 0; i < 29; ++i) process_frame(detector, frame_of_rms(0.05f));
    for (int i = 0; i < 19; ++i) process_frame(detector, frame_of_rms(0.0f));
    EXPECT_TRUE(detector.speaking);
    EXPECT_EQ(detector.silence_frames, 19u);
    // The pre-roll plus 1 + 29 + 19 = 49 frames: silent frames are stored too while the utterance
    // lasts.
    EXPECT_EQ(detector.speech_buffer.size(), 3360u + 49 * 480);
    // The twentieth silent frame in a row ends the utterance. Of these 20 frames 18 are cut from
    // the end, so two remain.
    process_frame(detector, frame_of_rms(0.0f));
    EXPECT_FALSE(detector.speaking);
    EXPECT_EQ(detector.silence_frames, 0u);
    EXPECT_TRUE(detector.speech_buffer.empty());

    const std::string text = log_text();
    EXPECT_NE(text.find("DEBUG murmo_lib::vad] VAD: speech start (rms=0.0500, floor="), std::string::npos)
        << text;
    // 3360 + 50 x 480 - 18 x 480 samples.
    EXPECT_NE(text.find("INFO  murmo_lib::vad] VAD: speech end (18720 samples, 1.2s)"), std::string::npos)
        << text;
}

TEST(Detector, QuietFrameInsideSpeechRestartsTheHangover) {
    VoiceActivityDetector detector = make_voice_activity_detector();
    process_frame(detector, frame_of_rms(0.05f));
    for (int i = 0; i < 19; ++i) process_frame(detector, frame_of_rms(0.0f));
    // A single loud frame sets the count back to zero. That makes 38 silent frames in all by the
    // end, but never 20 in a row, so speech goes on.
    process_frame(detector, frame_of_rms(0.05f));
    EXPECT_EQ(detector.silence_frames, 0u);
    for (int i = 0; i < 19; ++i) process_frame(detector, frame_of_rms(0.0f));
    EXPECT_TRUE(detector.speaking);
    // The floor does not move inside an utterance.
    EXPECT_NEAR(detector.noise_floor, 0.95f * 0.002f + 0.05f * 0.05f, 1e-7);
}

TEST_F(DetectorLog, TrimNeverGoesBelowZero) {
    VoiceActivityDetector detector = make_voice_activity_detector();
    // Makes the trim far larger than the recording: 18 * 100000 samples against the 21 * 480 =
    // 10080 stored. The length has to stop at zero, as an unsigned subtraction would wrap round to
    // a huge number.
    detector.frame_len = 100000;
    process_frame(detector, frame_of_rms(0.05f));
    for (int i = 0; i < 20; ++i) process_frame(detector, frame_of_rms(0.0f));
    EXPECT_FALSE(detector.speaking);
    EXPECT_NE(log_text().find("VAD: speech end (0 samples, 0.0s)"), std::string::npos) << log_text();
}

TEST(Detector, ResetKeepsOnlyTheFloor) {
    VoiceActivityDetector detector = make_voice_activity_detector();
    // The three frames move the floor, start speech, fill the speech buffer and bring
    // silence_frames to 1, so the checks after the reset don't pass merely because nothing had
    // changed.
    process_frame(detector, frame_of_rms(0.001f));
    process_frame(detector, frame_of_rms(0.05f));
    process_frame(detector, frame_of_rms(0.0f));
    const float floor = detector.noise_floor;
    reset_utterance(detector);
    EXPECT_FALSE(detector.speaking);
    EXPECT_EQ(detector.silence_frames, 0u);
    EXPECT_TRUE(detector.speech_buffer.empty());
    EXPECT_TRUE(detector.preroll.empty());
    EXPECT_EQ(detector.noise_floor, floor);
}

}  // namespace
}  // namespace murmo
