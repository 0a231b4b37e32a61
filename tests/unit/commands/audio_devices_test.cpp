// get_audio_devices never fails: without a sound server the list is empty.
// The device names of a real server are checked by integration_audio.
#include <gtest/gtest.h>

#include "commands/status_commands.h"
#include "unit/scoped_env.h"

namespace murmo::commands {
namespace {

TEST(GetAudioDevices, NoSoundServerGivesAnEmptyList) {
    testing::TempDir folder;
    const std::string nowhere = "unix:" + (folder.path / "no-server").string();
    testing::ScopedEnv server("PULSE_SERVER", nowhere.c_str());
    shell::Invocation call{"get_audio_devices", nlohmann::ordered_json::object(), "main", nullptr};
    CommandResult result = get_audio_devices(call);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace murmo::commands
