// copy_last_text's own errors, and the clipboard layer's passed on unchanged:
// without a display the layer fails for real. Putting text on a real
// clipboard is covered by the integration tests and the layer's own tests.
#include "commands/clipboard_commands.h"

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "config/app_state.h"
#include "platform/clipboard.h"
#include "unit/scoped_env.h"

namespace murmo::commands {
namespace {

using json = nlohmann::ordered_json;

Result<json> invoke_copy() {
    std::optional<Result<json>> answer;
    shell::Invocation call{"copy_last_text", json::object(), "main",
                           [&answer](Result<json> result) { answer.emplace(std::move(result)); }};
    // The command runs as a task; here the task runs at once.
    EXPECT_TRUE(dispatch(command_table(), call,
                         [](const CommandEntry& /*entry*/, const std::function<void()>& task) { task(); }));
    return answer ? std::move(*answer) : Result<json>(make_error("no answer"));
}

class CopyLastText : public ::testing::Test {
  protected:
    void TearDown() override { shell::manage(std::shared_ptr<AppState>()); }
};

TEST_F(CopyLastText, FailsWithItsOwnTextsAndTheClipboardLayers) {
    const Result<json> unregistered = invoke_copy();
    ASSERT_FALSE(unregistered.ok());
    EXPECT_EQ(unregistered.error(), "Estado indisponível");

    auto state = std::make_shared<AppState>();
    shell::manage(state);
    const Result<json> nothing = invoke_copy();
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), "Nenhum texto para copiar");

    set_last_text(*state, "olá");
    const testing::ScopedEnv no_display("DISPLAY", nullptr);
    const Result<void> layer = clipboard_write_text("olá");
    ASSERT_FALSE(layer.ok());
    EXPECT_TRUE(layer.error().starts_with(kClipboardUnknownErrorPrefix)) << layer.error();
    const Result<json> failed = invoke_copy();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), layer.error());
    // Reading does not take the text away.
    EXPECT_EQ(get_last_text(*state), "olá");
}

}  // namespace
}  // namespace murmo::commands
