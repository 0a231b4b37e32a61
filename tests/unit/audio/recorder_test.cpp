// Starting and stopping a recording on the shared recorder, and what a new
// stream does to a recorder in use.
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/microphone.h"

namespace murmo {
namespace {

// A null pointer is an accepted input for both calls: each answers with the same error text
// instead of reaching into the state.
TEST(Recording, NeedsAPrewarmedMicrophone) {
    Result<void> started = start_recording(nullptr);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Microfone ainda não pré-aquecido");
    Result<StoppedRecording> stopped = stop_recording(nullptr);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "Microfone ainda não pré-aquecido");
}

TEST(Recording, StopErrorsFollowTheRecordingState) {
    auto recorder = make_recorder_state({16000, 1});
    EXPECT_EQ(stop_recording(recorder.get()).error(), "Nenhuma gravação ativa");

    ASSERT_TRUE(start_recording(recorder.get()).ok());
    // No samples have come in, so this stop reports an error, yet it still ends the recording: the
    // next call finds none active.
    EXPECT_EQ(stop_recording(recorder.get()).error(), "Nenhum áudio capturado");
    EXPECT_EQ(stop_recording(recorder.get()).error(), "Nenhuma gravação ativa");

    ASSERT_TRUE(start_recording(recorder.get()).ok());
    // No stream runs in this test, so the samples are put by hand into the list that
    // stop_recording hands over.
    recorder->samples = {0.1f, 0.2f};
    {
        // A successful result holds the recorder's lock. The inner block destroys that result,
        // because the stop after it needs the same lock on the same thread and would otherwise
        // never get it.
        Result<StoppedRecording> stopped = stop_recording(recorder.get());
        ASSERT_TRUE(stopped.ok()) << stopped.error();
        EXPECT_EQ(stopped->samples, (std::vector<float>{0.1f, 0.2f}));
    }
    EXPECT_EQ(stop_recording(recorder.get()).error(), "Nenhuma gravação ativa");
}

TEST(Recording, StopHandsOverTheSamplesWithTheLockStillHeld) {
    auto recorder = make_recorder_state({48000, 2});
    ASSERT_TRUE(start_recording(recorder.get()).ok());
    // At 48 kHz stereo, 960 values are only 10 ms of sound. The duration is still expected to be
    // at least the 30 ms slept below, so it has to come from the clock since the start, not from
    // the sample count.
    recorder->samples.assign(960, 0.25f);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Result<StoppedRecording> stopped = stop_recording(recorder.get());
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(stopped->lock.owns_lock());
    EXPECT_GE(stopped->duration_ms, 30u);
    EXPECT_EQ(stopped->samples.size(), 960u);
    EXPECT_FALSE(recorder->recording);
    // The next recording grows its list from nothing.
    EXPECT_EQ(recorder->samples.capacity(), 0u);
    // Another thread waits until the caller lets go.
    auto other = std::async(std::launch::async, [&] { return start_recording(recorder.get()).ok(); });
    // A timeout shows that the start is blocked. This is an EXPECT so that a failure still reaches
    // the unlock: other is destroyed before stopped, and a future from std::async waits in its
    // destructor for a thread that would still need the lock.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    stopped->lock.unlock();
    EXPECT_TRUE(other.get());
}

// The fields are first filled as an earlier recording might leave them, so that one the start
// fails to clear shows up.
TEST(Recording, StartResetsTheRecordingButKeepsTheFloorAndTheStream) {
    auto recorder = make_recorder_state({44100, 2});
    recorder->samples = {0.5f};
    recorder->peak = 0.5f;
    recorder->speech_signalled = true;
    recorder->vad.speaking = true;
    recorder->vad.silence_frames = 3;
    recorder->vad.preroll = {0.1f};
    recorder->vad.speech_buffer = {0.2f};
    // Differs from the 0.002 of a new recorder, so a start that put the floor back to its default
    // would fail the check below.
    recorder->vad.noise_floor = 0.01f;
    const auto before = recorder->started;
    // The check on started is strictly greater, so the clock needs time to move between the two
    // readings.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(start_recording(recorder.get()).ok());
    EXPECT_TRUE(recorder->recording);
    EXPECT_TRUE(recorder->samples.empty());
    EXPECT_EQ(recorder->peak, 0.0f);
    EXPECT_FALSE(recorder->speech_signalled);
    EXPECT_FALSE(recorder->vad.speaking);
    EXPECT_EQ(recorder->vad.silence_frames, 0u);
    EXPECT_TRUE(recorder->vad.preroll.empty());
    EXPECT_TRUE(recorder->vad.speech_buffer.empty());
    EXPECT_EQ(recorder->vad.noise_floor, 0.01f);
    EXPECT_GT(recorder->started, before);
    EXPECT_EQ(recorder->sample_rate, 44100u);
    EXPECT_EQ(recorder->channels, 2u);
}

TEST(Recording, NewRecorderHasRoomForThirtySecondsOfOneChannel) {
    auto recorder = make_recorder_state({16000, 2});
    // 16000 * 30 is 480000, the number written out on the next line. The second channel does not
    // double the required room, and both checks are lower bounds.
    EXPECT_GE(recorder->samples.capacity(), 16000u * 30);
    EXPECT_GE(recorder->vad.speech_buffer.capacity(), 480000u);
    EXPECT_FALSE(recorder->recording);
    EXPECT_EQ(recorder->vad.noise_floor, 0.002f);
}

TEST(ResetForStream, ARecordingGoesOnAndKeepsItsSamplesWhenTheStreamMatches) {
    struct Case {
        InputConfig old_stream;
        InputConfig new_stream;
        bool samples_kept;
    };
    // One difference is enough to drop the samples: the third row changes only the channel count,
    // the fourth only the rate. Samples of two layouts in one list could not be read back with a
    // single rate and channel count.
    const Case cases[] = {
        {{16000, 2}, {16000, 2}, true},
        {{16000, 1}, {48000, 2}, false},
        {{16000, 2}, {16000, 1}, false},
        {{48000, 2}, {44100, 2}, false},
    };
    for (const Case& c : cases) {
        auto recorder = make_recorder_state(c.old_stream);
        ASSERT_TRUE(start_recording(recorder.get()).ok());
        recorder->samples = {0.1f, -0.4f};
        recorder->peak = 0.4f;
        recorder->speech_signalled = true;
        recorder->vad.speaking = true;
        recorder->vad.noise_floor = 0.003f;
        const auto started = recorder->started;
        // The peak goes or stays with the samples it was measured on. The speaking flag is cleared
        // even when the stream matches, while the start time, the signalled flag and the noise
        // floor survive in each case.
        reset_for_stream(*recorder, c.new_stream);
        EXPECT_EQ(recorder->samples.size(), c.samples_kept ? 2u : 0u);
        EXPECT_EQ(recorder->peak, c.samples_kept ? 0.4f : 0.0f);
        EXPECT_EQ(recorder->sample_rate, c.new_stream.sample_rate);
        EXPECT_EQ(recorder->channels, c.new_stream.channels);
        EXPECT_TRUE(recorder->recording);
        EXPECT_TRUE(recorder->speech_signalled);
        EXPECT_EQ(recorder->started, started);
        EXPECT_FALSE(recorder->vad.speaking);
        EXPECT_EQ(recorder->vad.noise_floor, 0.003f);
    }
}

TEST(MillisSinceStart, NeverDecreases) {
    uint64_t previous = millis_since_start();
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = millis_since_start();
        // Many calls fall within the same millisecond, so equal values pass and only a step back
        // fails.
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(ChooseStreamConfig, FirstFloatConfigurationDecides) {
    using F = SampleFormat;
    struct Case {
        std::vector<SupportedInputConfig> supported;
        InputConfig default_config;
        InputConfig expected;
    };
    // A supported row reads channels, lowest rate, highest rate, format. 16000 Hz is taken when
    // the range holds it, otherwise the lowest rate: 8000 to 11025 gives 8000, not the nearer
    // 11025. Channels are capped at two, so 6 becomes 2 and 1 stays. The default is used without
    // that cap.
    const Case cases[] = {
        {{{2, 8000, 48000, F::F32}}, {44100, 2}, {16000, 2}},
        {{{2, 48000, 48000, F::F32}}, {44100, 2}, {48000, 2}},
        {{{1, 8000, 11025, F::F32}}, {44100, 2}, {8000, 1}},
        {{{1, 16000, 16000, F::F32}}, {44100, 2}, {16000, 1}},
        {{{6, 8000, 48000, F::F32}}, {48000, 6}, {16000, 2}},
        {{{1, 1, 384000, F::F32}}, {44100, 1}, {16000, 1}},
        // Formats other than float are passed over; the first float one wins.
        {{{1, 8000, 48000, F::I16}, {2, 22050, 48000, F::F32}, {1, 8000, 48000, F::F32}},
         {8000, 1},
         {22050, 2}},
        // No float configuration at all: the default as it stands.
        {{{6, 8000, 48000, F::I16}}, {48000, 6}, {48000, 6}},
        {{}, {44100, 1}, {44100, 1}},
    };
    for (const Case& c : cases) {
        Result<InputConfig> chosen = choose_stream_config(c.supported, c.default_config);
        ASSERT_TRUE(chosen.ok()) << chosen.error();
        EXPECT_EQ(*chosen, c.expected) << chosen->sample_rate << " Hz " << chosen->channels << " ch";
    }
}

TEST(ChooseStreamConfig, ZeroRateIsRefused) {
    // 16000 lies above this range, so the lowest rate, 0, is picked and refused; the usable
    // default of 44100 does not step in. With an empty list the default itself carries the zero.
    const std::vector<SupportedInputConfig> below = {{2, 0, 8000, SampleFormat::F32}};
    EXPECT_EQ(choose_stream_config(below, {44100, 2}).error(), "Taxa de amostragem inválida: 0 Hz");
    EXPECT_EQ(choose_stream_config({}, {0, 2}).error(), "Taxa de amostragem inválida: 0 Hz");
}

}  // namespace
}  // namespace murmo
