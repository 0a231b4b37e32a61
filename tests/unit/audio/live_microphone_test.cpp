// The microphone against a real sound server: the test desktop's PulseAudio
// (scripts/test-desktop.sh --audio), whose default source "mic" hears
// whatever is played into the null sink "speaker". integration_audio runs
// these inside that desktop; anywhere else they are skipped.
//
// The tests follow one watchdog through its life and run in this order:
// pre-warming, a recording of played speech, mute and unmute, loss and
// return of the source.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/recorder.h"
#include "audio/watchdog.h"
#include "audio/wav.h"
#include "base/threads.h"
#include "commands/status_commands.h"
#include "hotkey/recording_end.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "unit/event_log.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Goes to the shell inside single quotes, so it must not contain one itself.
constexpr const char* kSpokenText = "Olá! Este é um teste do microfone virtual, gravado pelo Murmo.";
constexpr const char* kMicDescription = "Remapped Monitor of Null Output";
// Amplitude above which a sample counts as speech. The recording and the reference are measured
// with the same value, so their lengths can be compared.
constexpr float kVoicedThreshold = 0.02f;
// After a stream opens, the null sink still renders at its old, long
// latency for up to two seconds before packets come every 10 ms.
constexpr auto kSinkSettle = 3s;
// The time allowed for one pass of the watchdog. The waits below are built from it plus a margin.
constexpr auto kPass = 5s;

bool sound_server_here() {
    return std::getenv("PULSE_SERVER") != nullptr && std::getenv("MURMO_TEST_DESKTOP") != nullptr;
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which must be SetUp
// itself. With MURMO_REQUIRE_LIVE_AUDIO set, a missing server is a failure, so a run meant to
// cover these tests cannot pass by skipping them.
#define REQUIRE_SOUND_SERVER()                                                               \
    do {                                                                                     \
        if (!sound_server_here()) {                                                          \
            if (std::getenv("MURMO_REQUIRE_LIVE_AUDIO") != nullptr) {                        \
                FAIL() << "no sound server of the test desktop";                             \
            }                                                                                \
            GTEST_SKIP() << "needs the test desktop's sound server (run integration_audio)"; \
        }                                                                                    \
    } while (0)

// Gives the command's exit code, or -1 if it did not exit normally. The text goes through a shell,
// so callers quote what needs quoting.
int run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty text, which lets the log be polled before it exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Expects headerless 32-bit floats in the machine's byte order, as sox writes them for the
// reference. Leftover bytes short of a whole float are dropped.
std::vector<float> read_raw_floats(const fs::path& path) {
    const std::string bytes = read_text(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// A range of sample indexes. The default, with both ends 0, stands for no voiced sample at all.
struct Span {
    size_t first = 0;
    size_t last = 0;  // one past
    size_t length() const { return last - first; }
};

// Runs from the first loud sample to the last, pauses included. With 10 samples, loud at 2 and 6,
// the search from the back passes 3 samples, so last is 10 - 3 = 7 and the length is 5.
Span voiced_span(const std::vector<float>& samples) {
    Span span;
    const auto loud = [](float x) { return std::fabs(x) > kVoicedThreshold; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) return span;
    span.first = static_cast<size_t>(first - samples.begin());
    span.last = samples.size() -
                static_cast<size_t>(std::find_if(samples.rbegin(), samples.rend(), loud) - samples.rbegin());
    return span;
}

// Counts only the loud samples, unlike the span above, so silence between two plays adds nothing.
size_t voiced_count(const std::vector<float>& samples) {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(),
                                             [](float x) { return std::fabs(x) > kVoicedThreshold; }));
}

// Normalised correlation of `reference` against `signal` starting at `offset`.
double correlation_at(const std::vector<float>& signal, const std::vector<float>& reference, size_t offset) {
    // Both energies are summed over the same overlap as the product, so the result does not depend
    // on volume: 1 means the same shape, 0 no likeness. Reference samples past the end of the
    // signal are left out.
    double cross = 0, signal_energy = 0, reference_energy = 0;
    for (size_t i = 0; i < reference.size() && offset + i < signal.size(); ++i) {
        cross += double{signal[offset + i]} * reference[i];
        signal_energy += double{signal[offset + i]} * signal[offset + i];
        reference_energy += double{reference[i]} * reference[i];
    }
    // Pure silence on either side would divide by zero; it counts as no match.
    if (signal_energy == 0 || reference_energy == 0) return 0;
    return cross / std::sqrt(signal_energy * reference_energy);
}

std::vector<float> samples_of_wav(const std::vector<uint8_t>& wav) {
    std::vector<float> samples;
    for (size_t at = kWavHeaderBytes; at + 1 < wav.size(); at += 2) {
        // Joins two little-endian bytes, and the cast restores the sign: 0x00 0x80 becomes 0x8000,
        // which is -32768. The loop's bound leaves out a lone last byte.
        const auto value = static_cast<int16_t>(wav[at] | wav[at + 1] << 8);
        samples.push_back(static_cast<float>(value) / kPcm16Scale);
    }
    return samples;
}

// Asks through the command itself, with an invocation such as the main window would send. A failed
// command marks the test as failed and gives an empty list.
std::vector<std::string> device_names() {
    shell::Invocation call{"get_audio_devices", nlohmann::ordered_json::object(), "main", nullptr};
    commands::CommandResult result = commands::get_audio_devices(call);
    EXPECT_TRUE(result.ok());
    return result.ok() ? result->get<std::vector<std::string>>() : std::vector<std::string>{};
}

// What the tests of this file share: one log, one event sink, one watchdog.
struct Live {
    // Must stay the first member: the paths below are initialised from it.
    testing::TempDir folder;
    testing::EventLog events;
    fs::path log = folder.path / "murmo.log";
    fs::path played = folder.path / "played.wav";
    std::vector<float> reference;  // the played speech, resampled by sox to 16 kHz mono
    bool watchdog_started = false;
    Clock::time_point prewarmed_at{};

    std::string log_text() const { return read_text(log); }

    // Polls the whole log every 50 ms until the text has appeared often enough. Lines written
    // before the call count too, so a text that occurs in an earlier test needs a higher count.
    // The log is read before the deadline is checked, so it is looked at at least once.
    bool wait_for_log(const std::string& text, Clock::duration timeout, size_t occurrences = 1) const {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const std::string all = log_text();
            size_t seen = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++seen;
            if (seen >= occurrences) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    void start_watchdog() {
        // Set before the thread starts; the first test and ensure_prewarmed read it so that a
        // second watchdog is not started.
        watchdog_started = true;
        spawn_thread("", [] { mic_watchdog(); });
    }

    // The later tests need a warm microphone even when run on their own.
    void ensure_prewarmed() {
        // The assertion below returns from this function only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        if (!watchdog_started) start_watchdog();
        ASSERT_TRUE(wait_for_log("Microfone pré-aquecido ✓", 2 * kPass)) << log_text();
        // Only the first sighting sets the time. The sleep runs until a fixed moment, so a test
        // that comes later than the settling time does not wait again.
        if (prewarmed_at == Clock::time_point{}) prewarmed_at = Clock::now();
        std::this_thread::sleep_until(prewarmed_at + kSinkSettle);
    }

    // paplay returns when the file has been played, so a pause after this call is silence after
    // the speech.
    void play_speech() const { ASSERT_EQ(run("paplay --device=speaker " + played.string()), 0); }
};

// Stays null without a sound server; SetUp skips or fails the test before live() can dereference
// it.
Live* g_live = nullptr;

class LiveMicrophone : public ::testing::Test {
  protected:
    // Runs once, before the first test. A failed assertion here only leaves this function early,
    // which is why SetUp checks again that the reference was made.
    static void SetUpTestSuite() {
        if (!sound_server_here()) return;
        g_live = new Live;  // lives as long as the watchdog: to the end of the process
        logging::init_logging_with({"debug", logging::ColourChoice::Never, g_live->log});
        const fs::path spoken = g_live->folder.path / "spoken.wav";
        const fs::path reference = g_live->folder.path / "reference.raw";
        ASSERT_EQ(run("espeak-ng -v pt-br -w " + spoken.string() + " '" + kSpokenText + "'"), 0);
        // Played as the sink takes it; the reference as the recording should come out.
        ASSERT_EQ(run("sox " + spoken.string() + " -r 44100 -c 2 -b 16 " + g_live->played.string()), 0);
        // Made from the file that is played, not from the raw speech, so both sides have been
        // through the same first conversion.
        ASSERT_EQ(run("sox " + g_live->played.string() + " -r 16000 -c 1 -e floating-point -b 32 -t raw " +
                      reference.string()),
                  0);
        g_live->reference = read_raw_floats(reference);
        ASSERT_GT(g_live->reference.size(), 16000u);
    }

    void SetUp() override {
        REQUIRE_SOUND_SERVER();
        ASSERT_NE(g_live, nullptr);
        ASSERT_FALSE(g_live->reference.empty());
    }

    Live& live() { return *g_live; }
};

TEST_F(LiveMicrophone, PrewarmIsRetriedUntilAMicrophoneIsTheDefault) {
    // Failed pre-warming can only be seen from the watchdog's start, so the test has no meaning
    // once it runs.
    if (live().watchdog_started) GTEST_SKIP() << "the watchdog already runs";
    // The monitor of a sink is not accepted as a microphone, so making it the default leaves the
    // first attempt with nothing to open.
    ASSERT_EQ(run("pactl set-default-source speaker.monitor"), 0);
    live().start_watchdog();
    ASSERT_TRUE(live().wait_for_log("Falha ao pré-aquecer o microfone: Nenhum microfone encontrado", 3s))
        << live().log_text();
    EXPECT_EQ(shared_recorder(), nullptr);

    ASSERT_EQ(run("pactl set-default-source mic"), 0);
    ASSERT_TRUE(
        live().wait_for_log("Microfone pré-aquecido ✓ (captura instantânea no Ctrl+Shift)", kPass + 2s))
        << live().log_text();
    // The stream has just opened: the later tests count the settling time from here.
    live().prewarmed_at = Clock::now();
    ASSERT_NE(shared_recorder(), nullptr);
    const std::string log = live().log_text();
    EXPECT_NE(log.find(std::string("INFO  murmo_lib::audio] Microfone: ") + kMicDescription),
              std::string::npos);
    EXPECT_NE(log.find("INFO  murmo_lib::audio] Config: 16000Hz 2 ch"), std::string::npos);
    EXPECT_NE(log.find("INFO  murmo_lib::audio] Microfone aberto em "), std::string::npos);
    // The sink's own monitor is still a source on the server, but the list must name the
    // microphone alone.
    EXPECT_EQ(device_names(), std::vector<std::string>{kMicDescription});
    // Once, not at every retry.
    size_t failures = 0;
    for (size_t at = log.find("Falha ao pré-aquecer"); at != std::string::npos;
         at = log.find("Falha ao pré-aquecer", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 1u);
}

TEST_F(LiveMicrophone, RecordingOfPlayedSpeechIsTheSpeechAt16kMono) {
    ASSERT_NO_FATAL_FAILURE(live().ensure_prewarmed());
    const std::vector<float>& reference = live().reference;
    live().events.clear();

    // Four stamps bracket the recording, since the exact moments inside the two calls are unknown.
    // From after the start to before the stop is the shortest it can have lasted; from before the
    // start to after the stop is the longest.
    const auto before_start = Clock::now();
    ASSERT_TRUE(start_recording().ok());
    const auto after_start = Clock::now();
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(live().play_speech());
    std::this_thread::sleep_for(1200ms);  // long enough for the detector to hear the end
    const auto before_stop = Clock::now();
    Result<RecordingResult> result = stop_and_encode(shared_recorder().get());
    const auto after_stop = Clock::now();
    ASSERT_TRUE(result.ok()) << result.error();
    const auto in_ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double held_ms = in_ms(before_stop - after_start);

    const std::vector<uint8_t>& wav = result->wav;
    ASSERT_GT(wav.size(), kWavHeaderBytes);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    const std::vector<float> recorded = samples_of_wav(wav);
    EXPECT_EQ(wav.size(), kWavHeaderBytes + 2 * recorded.size());
    // The capture runs in real time: the recording is as long as it was held
    // (less what was still in the server's buffers).
    EXPECT_NEAR(static_cast<double>(recorded.size()) / 16.0, held_ms, 150.0);
    EXPECT_GE(static_cast<double>(result->duration_ms), std::floor(held_ms));
    EXPECT_LE(static_cast<double>(result->duration_ms), in_ms(after_stop - before_start));

    // The speech itself: as long as the reference, and the same waveform.
    const Span heard = voiced_span(recorded);
    const Span expected = voiced_span(reference);
    ASSERT_GT(heard.length(), 0u);
    // Allows 30 ms of difference, 16 samples for each.
    EXPECT_NEAR(static_cast<double>(heard.length()), static_cast<double>(expected.length()), 16.0 * 30)
        << "voiced samples: recorded " << heard.length() << ", reference " << expected.length();
    double best = 0;
    // Lines up the two beginnings of speech, then tries each offset up to 400 samples (25 ms)
    // either way. If speech starts at 6000 in the recording and at 1000 in the reference, that is
    // 4600 to 5400. Both subtractions stop at 0, because the indexes are unsigned and would wrap.
    const size_t coarse = heard.first > expected.first ? heard.first - expected.first : 0;
    for (size_t offset = coarse > 400 ? coarse - 400 : 0; offset <= coarse + 400; ++offset) {
        best = std::max(best, correlation_at(recorded, reference, offset));
    }
    EXPECT_GT(best, 0.9) << "best correlation with the sox reference";
    EXPECT_GT(result->peak_level, 0.1f);
    EXPECT_LE(result->peak_level, 1.0f);

    // The pages heard it too: levels every 100 ms, and speech once.
    const auto waveforms = live().events.named(kWaveformEvent);
    // One event per 100 ms held, less five for buffering. The two pauses above alone hold it for
    // 1500 ms, so the unsigned subtraction cannot go below zero.
    EXPECT_GE(waveforms.size(), static_cast<size_t>(held_ms / 100) - 5);
    float loudest = 0;
    for (const auto& event : waveforms) {
        ASSERT_EQ(event.payload["levels"].size(), kWaveformBins);
        for (const auto& level : event.payload["levels"]) {
            ASSERT_TRUE(level.is_number());
            loudest = std::max(loudest, level.get<float>());
            EXPECT_GE(level.get<float>(), 0.0f);
            EXPECT_LE(level.get<float>(), 1.0f);
        }
    }
    EXPECT_GT(loudest, 0.5f);
    EXPECT_EQ(live().events.named(kSpeechDetectedEvent).size(), 1u);
    const std::string log = live().log_text();
    EXPECT_NE(log.find("DEBUG murmo_lib::vad] VAD: speech start (rms="), std::string::npos);
    EXPECT_NE(log.find("INFO  murmo_lib::vad] VAD: speech end ("), std::string::npos);
    EXPECT_NE(log.find("amostras 16000Hz/2ch → "), std::string::npos);
}

TEST_F(LiveMicrophone, MuteAndUnmuteAreToldToThePages) {
    ASSERT_NO_FATAL_FAILURE(live().ensure_prewarmed());
    // Never muted so far: not a word about it.
    EXPECT_TRUE(live().events.named(kMicMutedEvent).empty());
    live().events.clear();

    ASSERT_EQ(run("pactl set-source-mute @DEFAULT_SOURCE@ 1"), 0);
    ASSERT_TRUE(live().events.wait_for(kMicMutedEvent, 1, kPass + 3s));
    EXPECT_EQ(live().events.named(kMicMutedEvent)[0].payload, true);
    EXPECT_TRUE(live().wait_for_log(
        "WARN  murmo_lib::audio] Microfone MUTADO no Windows — ditado vai captar silêncio; avisando a UI",
        1s));

    // Muted for more than a pass: still one event only.
    std::this_thread::sleep_for(kPass + 1s);
    EXPECT_EQ(live().events.named(kMicMutedEvent).size(), 1u);

    ASSERT_EQ(run("pactl set-source-mute @DEFAULT_SOURCE@ 0"), 0);
    // The events were not cleared after muting, so the unmute is the second one, at index 1.
    ASSERT_TRUE(live().events.wait_for(kMicMutedEvent, 2, kPass + 3s));
    EXPECT_EQ(live().events.named(kMicMutedEvent)[1].payload, false);
    EXPECT_TRUE(live().wait_for_log("INFO  murmo_lib::audio] Microfone desmutado no Windows ✓", 1s));
}

TEST_F(LiveMicrophone, LostSourceIsReopenedAndTheRecordingKeepsWhatItHad) {
    ASSERT_NO_FATAL_FAILURE(live().ensure_prewarmed());
    ASSERT_TRUE(start_recording().ok());
    // Played before the source goes away, so the recording has speech that the reopening could
    // lose.
    ASSERT_NO_FATAL_FAILURE(live().play_speech());

    // Removes the source "mic" itself, which ends the open stream with an error.
    ASSERT_EQ(run("pactl unload-module module-remap-source"), 0);
    EXPECT_TRUE(live().wait_for_log("ERROR murmo_lib::audio] PulseAudio error: ", 2s)) << live().log_text();
    EXPECT_TRUE(device_names().empty());
    // Packets stop; after 15 s the watchdog tries, and finds no microphone.
    ASSERT_TRUE(live().wait_for_log("Reabertura do mic falhou: Nenhum microfone encontrado — tentando em 5s",
                                    std::chrono::milliseconds(kCallbackStallMs) + 2 * kPass))
        << live().log_text();
    EXPECT_NE(live().log_text().find("WARN  murmo_lib::audio] Mic sem sinal (callback há "),
              std::string::npos);

    ASSERT_EQ(run("pactl load-module module-remap-source master=speaker.monitor source_name=mic"), 0);
    // The new source has the old name but is made the default explicitly, since the watchdog looks
    // for the default microphone.
    ASSERT_EQ(run("pactl set-default-source mic"), 0);
    ASSERT_TRUE(live().wait_for_log("INFO  murmo_lib::audio] Microfone reaberto pelo vigia ✓", kPass + 2s))
        << live().log_text();
    EXPECT_EQ(device_names(), std::vector<std::string>{kMicDescription});

    // The same recording goes on with the new stream.
    std::this_thread::sleep_for(kSinkSettle);
    ASSERT_NO_FATAL_FAILURE(live().play_speech());
    std::this_thread::sleep_for(300ms);
    // No new start was made after the loss, so this stops the recording begun at the top.
    Result<RecordingResult> result = stop_and_encode(shared_recorder().get());
    ASSERT_TRUE(result.ok()) << result.error();
    const std::vector<float> recorded = samples_of_wav(result->wav);
    const size_t once = voiced_count(live().reference);
    // At least 1.8 times the voiced samples of one play: with 20000 in the reference, more than
    // 36000. One play alone would give about 20000, so both must be there, with a tenth allowed
    // for loss.
    EXPECT_GT(voiced_count(recorded), once * 18 / 10) << "both plays, before and after the reopening";
}

}  // namespace
}  // namespace murmo
