// The capture callback fed with packets as the sound server delivers them:
// what it keeps, when it sends the level meter and runs the detector, and
// the two time stamps the watchdog watches.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "shell/event_names.h"
#include "unit/event_log.h"

namespace murmo {
namespace {

using testing::EventLog;

// Stored in a time stamp before a packet is fed; a different value afterwards proves that the
// callback wrote it, even if it wrote 0.
constexpr uint64_t kUntouched = std::numeric_limits<uint64_t>::max();

// A recorder and the callback state that feeds it, built from one config. The recorder must stay
// declared first, since the state is initialised from it.
struct Stream {
    std::shared_ptr<RecorderState> recorder;
    InputCallbackState state;

    explicit Stream(InputConfig config)
        : recorder(make_recorder_state(config)), state(make_input_callback_state(recorder, config)) {}

    // Calls the callback directly on the test's thread, so its effects can be checked as soon as
    // this returns.
    void feed(const std::vector<float>& packet, int times = 1) {
        for (int i = 0; i < times; ++i) on_input_data(state, packet);
    }
    // Counts what the detector holds, whether as lead-in or as speech. It takes the recorder's
    // mutex, so the tests call it before they take that lock themselves.
    size_t detector_samples() {
        std::lock_guard lock(recorder->mutex);
        return recorder->vad.preroll.size() + recorder->vad.speech_buffer.size();
    }
};

std::vector<float> constant(size_t count, float value) {
    return std::vector<float>(count, value);
}

TEST(ChunkSizes, FollowRateAndChannels) {
    struct Case {
        InputConfig config;
        size_t waveform;
        size_t vad;
    };
    // The meter's chunk is 100 ms of interleaved samples: 44100 * 2 / 10 = 8820. The detector's is
    // 30 ms at the sample rate, whatever the channels: 44100 * 30 / 1000 = 1323. A rate of 0 gives
    // 0 for both.
    const Case cases[] = {
        {{16000, 1}, 1600, 480},  {{16000, 2}, 3200, 480}, {{48000, 2}, 9600, 1440}, {{48000, 1}, 4800, 1440},
        {{44100, 2}, 8820, 1323}, {{8000, 6}, 4800, 240},  {{0, 2}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(waveform_chunk(c.config), c.waveform) << c.config.sample_rate << "/" << c.config.channels;
        EXPECT_EQ(vad_chunk(c.config.sample_rate), c.vad) << c.config.sample_rate;
    }
}

TEST(WaveformLevels, BinsOfAThirtySecondAtSixTimesTheirRms) {
    struct Case {
        std::vector<float> samples;
        float first;
        float last;
    };
    std::vector<float> block_1615 = constant(1600, 0.1f);
    block_1615.resize(1615, 1.0f);  // the last 15 samples fall in no bin
    std::vector<float> loud_tail = constant(1600, 0.0f);
    // With 1600 samples each of the 32 bins takes 50, so 1550 to 1599 is exactly the last one.
    for (size_t i = 1550; i < 1600; ++i) loud_tail[i] = 0.5f;
    // A constant 0.1 has an RMS of 0.1 and reads 0.6; 0.2 would read 1.2 and is held at 1. The
    // sign drops out in the square.
    const Case cases[] = {
        {constant(1600, 0.1f), 0.6f, 0.6f},
        {constant(1600, 0.2f), 1.0f, 1.0f},
        {constant(1600, -0.9f), 1.0f, 1.0f},
        {constant(1600, 0.0f), 0.0f, 0.0f},
        {block_1615, 0.6f, 0.6f},
        {loud_tail, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const auto levels = waveform_levels(c.samples);
        EXPECT_NEAR(levels.front(), c.first, 1e-6) << c.samples.size();
        EXPECT_NEAR(levels.back(), c.last, 1e-6) << c.samples.size();
    }
}

TEST(WaveformLevels, NonFiniteSamplesReadAsFullScaleAndLevelsStayFinite) {
    // 3200 samples make bins of 100, so the four odd values land in bins 0, 2, 4 and 6 and leave
    // bin 1 silent. The largest float is finite, but its square overflows one.
    std::vector<float> samples = constant(3200, 0.0f);
    samples[0] = std::numeric_limits<float>::quiet_NaN();
    samples[200] = std::numeric_limits<float>::infinity();
    samples[400] = -std::numeric_limits<float>::infinity();
    samples[600] = std::numeric_limits<float>::max();
    const auto levels = waveform_levels(samples);
    for (size_t bin : {0, 2, 4, 6}) EXPECT_EQ(levels[bin], 1.0f) << bin;
    EXPECT_EQ(levels[1], 0.0f);
    for (float level : levels) {
        EXPECT_TRUE(std::isfinite(level));
        EXPECT_GE(level, 0.0f);
        EXPECT_LE(level, 1.0f);
    }
}

TEST(WaveformLevels, FewerSamplesThanBins) {
    const auto none = waveform_levels({});
    for (float level : none) EXPECT_EQ(level, 0.0f);
    // With fewer samples than bins, each sample gets a bin to itself (0.05 * 6 = 0.3) and the
    // remaining bins stay at zero.
    const auto few = waveform_levels(std::vector<float>{0.1f, 0.05f, 1.0f});
    EXPECT_NEAR(few[0], 0.6f, 1e-6);
    EXPECT_NEAR(few[1], 0.3f, 1e-6);
    EXPECT_EQ(few[2], 1.0f);
    for (size_t bin = 3; bin < kWaveformBins; ++bin) EXPECT_EQ(few[bin], 0.0f) << bin;
}

TEST(OnInputData, At16kMonoTheMeterGoesEveryTenPacketsAndTheDetectorEveryThird) {
    EventLog events;
    Stream stream({16000, 1});
    ASSERT_TRUE(start_recording(stream.recorder.get()).ok());
    // A packet of 160 samples is 10 ms. The tenth fills the meter's 1600 and the third fills the
    // detector's 480, so 30 packets give 3 meter events and 10 detector steps.
    for (int packet = 1; packet <= 30; ++packet) {
        stream.feed(constant(160, 0.1f));
        EXPECT_EQ(events.named(kWaveformEvent).size(), static_cast<size_t>(packet / 10)) << packet;
        // Loud enough to be speech from the first step on: every frame is kept.
        EXPECT_EQ(stream.detector_samples(), static_cast<size_t>(480 * (packet / 3))) << packet;
    }
    const auto waveforms = events.named(kWaveformEvent);
    ASSERT_EQ(waveforms.size(), 3u);
    const nlohmann::ordered_json& payload = waveforms[0].payload;
    EXPECT_EQ(waveforms[0].label, "");
    // The JSON type keeps insertion order, so these checks fix the order of the two keys as well
    // as their names.
    ASSERT_EQ(payload.size(), 2u);
    EXPECT_EQ(payload.begin().key(), "levels");
    EXPECT_EQ(std::next(payload.begin()).key(), "is_speaking");
    ASSERT_EQ(payload["levels"].size(), 32u);
    for (const auto& level : payload["levels"]) EXPECT_NEAR(level.get<double>(), 0.6, 1e-6);
    // As the detector stood after its step at the ninth packet.
    EXPECT_EQ(payload["is_speaking"], true);
    std::lock_guard lock(stream.recorder->mutex);
    EXPECT_EQ(stream.recorder->samples.size(), 4800u);
}

TEST(OnInputData, At48kStereoTheDetectorMixesEverySecondPacket) {
    EventLog events;
    Stream stream({48000, 2});
    ASSERT_TRUE(start_recording(stream.recorder.get()).ok());
    std::vector<float> packet(960);
    // Left and right differ so that a true mix shows: (0.001 + 0.003) / 2 = 0.002, which neither
    // channel holds. It is also quiet enough to stay in the lead-in buffer, hence the limit
    // expected below.
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = (i % 2 == 0) ? 0.001f : 0.003f;
    // The threshold of 1440 is met by interleaved samples: one packet of 960 falls short, two make
    // 1920 and are mixed whole. The meter's 9600 is reached at the tenth packet.
    for (int count = 1; count <= 10; ++count) {
        stream.feed(packet);
        // 1920 interleaved samples make one frame of 960.
        EXPECT_EQ(stream.detector_samples(), std::min<size_t>(960 * (count / 2), kVadPrerollLimit)) << count;
        EXPECT_EQ(events.named(kWaveformEvent).size(), count == 10 ? 1u : 0u) << count;
    }
    std::lock_guard lock(stream.recorder->mutex);
    EXPECT_NEAR(stream.recorder->vad.preroll.front(), 0.002f, 1e-9);
}

TEST(OnInputData, TimeStampsMoveWithoutARecordingAndSignalNeedsANonZeroSample) {
    EventLog events;
    Stream stream({16000, 1});
    struct Case {
        std::vector<float> packet;
        bool signal;
    };
    std::vector<float> last_only = constant(160, 0.0f);
    // Tiny but not zero: the signal test has no loudness threshold. Negative zero equals zero and
    // does not count, while NaN compares unequal to zero and does.
    last_only.back() = -1e-9f;
    const Case cases[] = {
        {constant(160, 0.0f), false},
        {constant(160, -0.0f), false},
        {{}, false},
        {last_only, true},
        {{0.0f, std::numeric_limits<float>::quiet_NaN()}, true},
    };
    // An empty packet still moves the callback stamp, because that stamp records the call and not
    // its contents.
    for (const Case& c : cases) {
        last_callback_ms.store(kUntouched);
        last_signal_ms.store(kUntouched);
        stream.feed(c.packet);
        EXPECT_NE(last_callback_ms.load(), kUntouched);
        EXPECT_EQ(last_signal_ms.load() != kUntouched, c.signal) << c.packet.size();
    }
    // Not recording: nothing kept, no meter, no detector step.
    stream.feed(constant(160, 0.5f), 30);
    // The 30 packets hold 4800 samples, enough for three meter events had a recording been
    // running.
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(stream.detector_samples(), 0u);
    EXPECT_TRUE(stream.state.waveform_acc.empty());
    EXPECT_TRUE(stream.state.vad_acc.empty());
    std::lock_guard lock(stream.recorder->mutex);
    EXPECT_TRUE(stream.recorder->samples.empty());
    EXPECT_EQ(stream.recorder->peak, 0.0f);
}

TEST(OnInputData, KeepsSamplesInOrderAndTheLargestAbsoluteValueAsPeak) {
    EventLog events;
    Stream stream({16000, 2});
    ASSERT_TRUE(start_recording(stream.recorder.get()).ok());
    // NaN must stay in its place among the samples without spoiling the peak, which has to come
    // out as 0.7 from the negative sample before it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    stream.feed({0.1f, -0.7f, nan, 0.3f});
    stream.feed({0.5f, -0.2f});
    std::lock_guard lock(stream.recorder->mutex);
    ASSERT_EQ(stream.recorder->samples.size(), 6u);
    EXPECT_EQ(stream.recorder->samples[1], -0.7f);
    EXPECT_TRUE(std::isnan(stream.recorder->samples[2]));
    EXPECT_EQ(stream.recorder->samples[5], -0.2f);
    EXPECT_EQ(stream.recorder->peak, 0.7f);
}

TEST(OnInputData, SpeechIsAnnouncedOncePerRecording) {
    EventLog events;
    Stream stream({16000, 1});
    // 480 samples at 16 kHz are one detector step, so the counts below are steps of 30 ms: 25
    // quiet ones are 750 ms of silence.
    const std::vector<float> quiet = constant(480, 0.0005f);
    const std::vector<float> loud = constant(480, 0.1f);
    auto utterance = [&] {
        stream.feed(quiet, 5);
        stream.feed(loud, 10);
        stream.feed(quiet, 25);  // ends the utterance
    };

    ASSERT_TRUE(start_recording(stream.recorder.get()).ok());
    stream.feed(quiet, 40);
    EXPECT_TRUE(events.named(kSpeechDetectedEvent).empty()) << "no speech, no event";
    utterance();
    utterance();
    // The second utterance in the same recording adds no event; only a new start allows another,
    // which takes the total to 2 below.
    EXPECT_EQ(events.named(kSpeechDetectedEvent).size(), 1u);
    {
        std::lock_guard lock(stream.recorder->mutex);
        EXPECT_FALSE(stream.recorder->vad.speaking);
    }

    ASSERT_TRUE(start_recording(stream.recorder.get()).ok());
    utterance();
    EXPECT_EQ(events.named(kSpeechDetectedEvent).size(), 2u);
    // Levels sent while speaking say so; the meter follows the detector one step behind.
    bool saw_speaking = false;
    for (const auto& waveform : events.named(kWaveformEvent))
        saw_speaking |= waveform.payload["is_speaking"] == true;
    EXPECT_TRUE(saw_speaking);
}

}  // namespace
}  // namespace murmo
