// The hotkey receiver without a desktop: a chord that was a keyboard
// shortcut drops its recording, and a message whose handling fails leaves
// the receiver working. What it asks of the tray and of toy mode goes
// through the callbacks the set-up step hands it, recorded here.
#include "hotkey/receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/recorder.h"
#include "hotkey/tail.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

constexpr std::chrono::seconds kTailEnds{5};

// What the receiver asked through its callbacks; they run on the test's
// thread, which hands it the messages.
struct Asked {
    std::vector<bool> tray_looks;  // true: recording
    int toy_mode_clears = 0;
};

Asked& asked() {
    static Asked instance;
    return instance;
}

class Receiver : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::init_logging_with({"info", logging::ColourChoice::Never, folder_.path / "log"});
        shell::set_event_sink([this](std::string_view, std::string_view name, const nlohmann::ordered_json&) {
            std::lock_guard guard(lock_);
            events_.emplace_back(name);
            changed_.notify_all();
        });
        publish_recorder(make_recorder_state({48000, 2}));
        tail_running.store(false);
        asked() = {};
        set_receiver_callbacks({[](bool recording) { asked().tray_looks.push_back(recording); },
                                [] { ++asked().toy_mode_clears; }});
    }
    void TearDown() override {
        set_receiver_callbacks({});
        shell::set_event_sink(nullptr);
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    }

    std::vector<std::string> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

    bool wait_for_events(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kTailEnds, [&] { return events_.size() >= count; });
    }

    std::string log_text() {
        logging::flush_log();
        std::ifstream in(folder_.path / "log");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::size_t count_of(const std::string& text, std::string_view part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }

  private:
    testing::TempDir folder_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST_F(Receiver, AShortcutChordDropsItsRecording) {
    handle_hook_event({HookEventKind::Pressed});
    {
        std::lock_guard guard(shared_recorder()->mutex);
        ASSERT_TRUE(shared_recorder()->recording);
        shared_recorder()->samples.assign(4800, 0.5f);
    }
    handle_hook_event({HookEventKind::Shortcut});
    handle_hook_event({HookEventKind::Released});

    // No tail, no "hotkey:record-stop", nothing handed on: the pages end it as
    // a recording without speech.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"hotkey:record-start", "transcription:empty", "overlay:idle"}));
    // The press shows the recording look and ends toy mode; the release
    // puts the idle look back.
    EXPECT_EQ(asked().tray_looks, (std::vector<bool>{true, false}));
    EXPECT_EQ(asked().toy_mode_clears, 1);
    EXPECT_FALSE(tail_running.load());
    {
        std::lock_guard guard(shared_recorder()->mutex);
        EXPECT_FALSE(shared_recorder()->recording);
        EXPECT_TRUE(shared_recorder()->samples.empty());
    }
    const std::string log = log_text();
    EXPECT_EQ(count_of(log,
                       "INFO  murmo_lib::hotkey] [atalho] Ctrl+Shift foi um atalho de teclado — gravação "
                       "descartada"),
              1U)
        << log;

    // The next chord is a dictation again: its release starts the tail,
    // which finds nothing recorded here and goes idle.
    handle_hook_event({HookEventKind::Pressed});
    handle_hook_event({HookEventKind::Released});
    EXPECT_TRUE(tail_running.load());
    ASSERT_TRUE(wait_for_events(5)) << ::testing::PrintToString(events());
    EXPECT_EQ(events(), (std::vector<std::string>{"hotkey:record-start", "transcription:empty",
                                                  "overlay:idle", "hotkey:record-start", "overlay:idle"}));
    EXPECT_EQ(asked().tray_looks, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(asked().toy_mode_clears, 2);
    EXPECT_EQ(count_of(log_text(), "atalho de teclado"), 1U);
}

std::vector<HookEventKind>& handled() {
    static std::vector<HookEventKind> kinds;
    return kinds;
}

void fails_on_pressed(const HookEvent& event) {
    if (event.kind == HookEventKind::Pressed) throw std::runtime_error("quebrou");
    handled().push_back(event.kind);
}

TEST_F(Receiver, LogsAFailedMessageGoesIdleAndTakesTheNext) {
    auto channel = std::make_unique<HookChannel>();
    ASSERT_TRUE(hook_channel_send(*channel, {HookEventKind::Pressed}));
    ASSERT_TRUE(hook_channel_send(*channel, {HookEventKind::Esc}));
    handled().clear();
    handle_next_hook_event(*channel, fails_on_pressed);
    handle_next_hook_event(*channel, fails_on_pressed);
    EXPECT_EQ(handled(), std::vector<HookEventKind>{HookEventKind::Esc});
    EXPECT_EQ(events(), std::vector<std::string>{"overlay:idle"});
    EXPECT_EQ(asked().tray_looks, std::vector<bool>{false}) << "the tray must not stay on recording";
    const std::string log = log_text();
    EXPECT_NE(log.find("ERROR murmo_lib::hotkey] [atalho] Falha ao tratar evento do teclado: quebrou"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace murmo
