// The microphone on the test desktop's sound server (this binary runs under
// scripts/test-desktop.sh --audio): the real program pre-warms it at start,
// and the microphone tests of unit_audio that need a sound server run here,
// where one exists.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "integration/harness.h"

namespace murmo::test {
namespace {

constexpr std::string_view kPrewarmed = "Microfone pré-aquecido ✓ (captura instantânea no Ctrl+Shift)";
constexpr const char* kLiveFilter = "LiveMicrophone.*";

// unit_audio is built beside this binary; MURMO_UNIT_AUDIO_BINARY overrides.
fs::path unit_audio_binary() {
    if (const char* path = std::getenv("MURMO_UNIT_AUDIO_BINARY")) return path;
    return fs::read_symlink("/proc/self/exe").parent_path() / "unit_audio";
}

TEST(Audio, ProgramPrewarmsTheMicrophoneAtStart) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
    TestHome home;
    ProcessGuard guard;
    Process& murmo = guard.add(launch(home));
    ASSERT_TRUE(wait_for_log(home.log_path(), kStarted)) << read_file(murmo.stderr_path);
    ASSERT_TRUE(wait_for_log(home.log_path(), kPrewarmed)) << read_file(home.log_path());
    const std::vector<LogRecord> records = read_log(home.log_path());
    const auto prewarmed = find_record(records, kPrewarmed);
    ASSERT_TRUE(prewarmed);
    EXPECT_EQ(records[*prewarmed].target, "murmo_lib::audio");
    EXPECT_EQ(records[*prewarmed].level, "INFO");
    EXPECT_TRUE(find_record(records, "Microfone: Remapped Monitor of Null Output"));
    EXPECT_TRUE(find_record(records, "Config: 16000Hz 2 ch"));
    EXPECT_EQ(count_records(records, "Falha ao pré-aquecer"), 0u);
}

TEST(Audio, MicrophoneTestsPassOnTheDesktopSoundServer) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through scripts/test-desktop.sh --audio";
    const fs::path binary = unit_audio_binary();
    ASSERT_TRUE(fs::exists(binary)) << binary << " is missing; build unit_audio";
    TestHome home;
    const fs::path output = home.root / "unit_audio.out";
    // Skipping is not passing here: without the server they must fail.
    const std::string command = "MURMO_REQUIRE_LIVE_AUDIO=1 '" + binary.string() +
                                "' --gtest_filter=" + kLiveFilter + " > '" + output.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string report = read_file(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
    EXPECT_NE(report.find("[ RUN      ] LiveMicrophone."), std::string::npos) << report;
    EXPECT_EQ(report.find("[  SKIPPED ]"), std::string::npos) << report;
}

}  // namespace
}  // namespace murmo::test
