// The end of a recording: tail, stale stop, encoding under the recorder's
// lock, and the order of the events against the tail flag.
#include "hotkey/recording_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hotkey/tail.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;

// Each event with whether the tail still counted as running when it went out.
struct SeenEvent {
    std::string name;
    // Read inside the sink, so it holds the flag as it was when the event went out, not after the
    // call returned.
    bool tail_running_then = false;
};

// Puts the shared recorder and the tail flags in the state a chord release leaves, so that a test
// can call finish_recording directly on its own thread and look at events, log and recorder.
class RecordingEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // The level must be "debug": a failed stop is logged at DEBUG, and one test looks for that
        // line.
        logging::init_logging_with({"debug", logging::ColourChoice::Never, folder_.path / "log"});
        // The tail runs on the test's thread. The processing it hands each
        // recording to runs on a thread of its own: its events are left out
        // here, and TearDown waits for its "overlay:idle" so that nothing it
        // emits reaches a later test.
        shell::set_event_sink([this, tail_thread = std::this_thread::get_id()](
                                  std::string_view, std::string_view name, const nlohmann::ordered_json&) {
            std::lock_guard guard(lock_);
            if (std::this_thread::get_id() != tail_thread) {
                // One idle event marks the end of one handed-on recording; TearDown compares this
                // count with the record-stop events.
                if (name == kOverlayIdleEvent) ++processed_;
                processed_changed_.notify_all();
                return;
            }
            events_.push_back({std::string(name), tail_running.load()});
        });
        // The process has one shared recorder; every test here starts it afresh.
        publish_recorder(make_recorder_state({48000, 2}));
        recorder_ = shared_recorder();
        std::lock_guard guard(recorder_->mutex);
        // publish_recorder keeps the first recorder, which may be the 16000 Hz mono one from the
        // SharedRecorder test, so rate and channels are set by hand.
        recorder_->sample_rate = 48000;
        recorder_->channels = 2;
        recorder_->recording = false;
        recorder_->samples.clear();
        recorder_->peak = 0.0f;
        tail_cut_requested.store(false);
        // Tests start with the tail counted as running; otherwise a check that it ends up false
        // would prove nothing.
        tail_running.store(true);
    }
    void TearDown() override {
        {
            // The wait gives up the lock while it sleeps, which lets the sink on the processing
            // thread raise the count.
            std::unique_lock guard(lock_);
            size_t handed_on = 0;
            for (const SeenEvent& event : events_) handed_on += event.name == kRecordStopEvent ? 1 : 0;
            // With no record-stop seen, zero are expected and the wait returns at once.
            EXPECT_TRUE(processed_changed_.wait_for(guard, std::chrono::seconds(5),
                                                    [&] { return processed_ >= handed_on; }));
        }
        // The sink captures this fixture, so it has to go before the fixture is destroyed.
        shell::set_event_sink(nullptr);
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    }

    // Samples are interleaved: at 48000 Hz stereo, 96000 floats are one second. The peak is given
    // separately and not worked out from them. A failed start ends only this helper, not the
    // calling test.
    void record(std::vector<float> samples, float peak) {
        ASSERT_TRUE(start_recording().ok());
        std::lock_guard guard(recorder_->mutex);
        recorder_->samples = std::move(samples);
        recorder_->peak = peak;
    }

    std::vector<SeenEvent> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

    std::string log_text() const {
        std::ifstream in(folder_.path / "log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<RecorderState> recorder_;

  private:
    testing::TempDir folder_;
    std::mutex lock_;
    std::condition_variable processed_changed_;
    // Guarded by lock_, as is events_: two threads emit.
    size_t processed_ = 0;
    std::vector<SeenEvent> events_;
};

TEST(StopAndEncode, NeedsAPrewarmedMicrophone) {
    Result<RecordingResult> result = stop_and_encode(nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Microfone ainda não pré-aquecido");
}

TEST(SharedRecorder, IsSetOnceAndKeepsItsFirstValue) {
    publish_recorder(make_recorder_state({16000, 1}));
    // An earlier test may already have published a recorder, so the test compares pointers and
    // does not expect 16000 Hz.
    const auto first = shared_recorder();
    ASSERT_NE(first, nullptr);
    publish_recorder(make_recorder_state({16000, 1}));
    EXPECT_EQ(shared_recorder(), first);
}

TEST_F(RecordingEnd, EncodesTheRecordingAs16kMonoWav) {
    std::vector<float> stereo(96000);
    // Left 0.25 and right 0.75 average to 0.5; keeping just one channel would give a different
    // value.
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.25f : 0.75f;
    record(stereo, 0.75f);
    Result<RecordingResult> result = stop_and_encode(recorder_.get());
    ASSERT_TRUE(result.ok()) << result.error();
    // A 44-byte header, then one second at 16 kHz: 16000 samples of 2 bytes each.
    EXPECT_EQ(result->wav.size(), 44u + 32000u);
    // The peak is the recorder's own, from before the mix; the mono signal reaches only 0.5.
    EXPECT_EQ(result->peak_level, 0.75f);
    EXPECT_FALSE(result->vad_trimmed);
    // 0.5 in 16 bits.
    EXPECT_EQ(result->wav[44], 0xFF);
    // The sample is 16383, or 0x3FFF, stored low byte first. Scaling to 16384 would give 0x00,
    // 0x40 instead.
    EXPECT_EQ(result->wav[45], 0x3F);
    EXPECT_NE(
        log_text().find(fmt::format(
            "INFO  murmo_lib::audio] Parado: {}ms, 96000 amostras 48000Hz/2ch → 16000 amostras 16kHz/mono, "
            "peak=0.750",
            result->duration_ms)),
        std::string::npos)
        << log_text();
    // The lock is free again.
    EXPECT_TRUE(start_recording().ok());
}

TEST_F(RecordingEnd, StaleStopLeavesTheNewRecordingAlone) {
    record({0.1f, 0.2f}, 0.2f);
    const uint64_t generation = recording_generation.load();
    // Stands in for a newer recording: the number taken above no longer matches, so the stop must
    // leave the recorder alone.
    recording_generation.fetch_add(1);
    // Cuts the tail so the test need not sit through its full second.
    tail_cut_requested.store(true);
    finish_recording(generation);
    EXPECT_FALSE(tail_running.load());
    EXPECT_TRUE(events().empty());
    std::lock_guard guard(recorder_->mutex);
    EXPECT_TRUE(recorder_->recording);
    EXPECT_EQ(recorder_->samples.size(), 2u);
}

TEST_F(RecordingEnd, FailedStopGoesIdleBeforeTheTailFlagClears) {
    // Nothing was started, so the stop itself fails once the tail is over.
    tail_cut_requested.store(true);
    finish_recording(recording_generation.load());
    EXPECT_FALSE(tail_running.load());
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "overlay:idle");
    // Were the flag cleared first, a new press could slip in and this idle event would land on its
    // recording.
    EXPECT_TRUE(seen[0].tail_running_then);
    EXPECT_NE(log_text().find("DEBUG murmo_lib::hotkey] Release: Nenhuma gravação ativa"), std::string::npos)
        << log_text();
}

TEST_F(RecordingEnd, RecordStopGoesOutBeforeTheTailFlagClears) {
    record(std::vector<float>(9600, 0.1f), 0.1f);
    tail_cut_requested.store(true);
    finish_recording(recording_generation.load());
    EXPECT_FALSE(tail_running.load());
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "hotkey:record-stop");
    EXPECT_TRUE(seen[0].tail_running_then);
    std::lock_guard guard(recorder_->mutex);
    EXPECT_FALSE(recorder_->recording);
}

// Whatever fails on the way, the next chord press must not wait for this
// tail, and the orb must not stay busy.
TEST_F(RecordingEnd, AnExceptionStillClearsTheTailFlagAndGoesIdle) {
    record(std::vector<float>(9600, 0.1f), 0.1f);
    std::vector<std::string> seen;
    // Replaces the fixture's sink, so events_ stays empty and TearDown has nothing to wait for.
    shell::set_event_sink([&seen](std::string_view, std::string_view name, const nlohmann::ordered_json&) {
        seen.emplace_back(name);
        // Throws after noting the name, and for this event alone, so the idle event that follows
        // can still be recorded.
        if (name == kRecordStopEvent) throw std::runtime_error("falha de teste");
    });
    tail_cut_requested.store(true);
    // The clean-up does not swallow the exception; the caller still gets it.
    EXPECT_THROW(finish_recording(recording_generation.load()), std::runtime_error);
    EXPECT_FALSE(tail_running.load());
    EXPECT_EQ(seen, (std::vector<std::string>{"hotkey:record-stop", "overlay:idle"}));
}

TEST_F(RecordingEnd, TailRecordsForASecondUnlessCut) {
    record(std::vector<float>(960, 0.1f), 0.1f);
    auto start = Clock::now();
    finish_recording(recording_generation.load());
    // SetUp cleared the cut request, so this first tail runs its whole length.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_EQ(events().size(), 1u);

    record(std::vector<float>(960, 0.1f), 0.1f);
    // The first finish_recording cleared the flag; the second run needs it set again.
    tail_running.store(true);
    start = Clock::now();
    // finish_recording blocks this thread during the tail, so the cut has to come from another
    // one.
    std::thread press([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tail_cut_requested.store(true);
    });
    finish_recording(recording_generation.load());
    press.join();
    // Cut 300 ms in: well short of the full second, and still handed on.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    const auto seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].name, "hotkey:record-stop");
}

}  // namespace
}  // namespace murmo
