// The tray's fixed parts: its two tooltips byte for byte, the menu's entries
// in order, and the recording image. The icon itself needs a display and a
// notification-area host: see tests/integration/tray_test.cpp.
#include "lib/tray.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>

#include "logging/logging.h"
#include "shell/shell.h"
#include "unit/config/config_test_support.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

using Kind = shell::TrayMenuEntry::Kind;

TEST(TrayTooltips, AreExactlyTheTextsWithTheirLineFeedsAndEllipsis) {
    EXPECT_EQ(TRAY_TOOLTIP_IDLE.size(), 80U);
    EXPECT_EQ(std::string(TRAY_TOOLTIP_IDLE),
              "Murmo \xE2\x80\x94 Ditado por voz\n"
              "Ctrl+Shift para gravar\n"
              "2 toques r\xC3\xA1pidos = m\xC3\xA3os-livres");
    EXPECT_EQ(TRAY_TOOLTIP_RECORDING.size(), 21U);
    EXPECT_EQ(std::string(TRAY_TOOLTIP_RECORDING), "Murmo \xE2\x80\x94 Gravando\xE2\x80\xA6");
}

TEST(TrayMenu, HasTheSixEntriesAndTheSeparatorInOrder) {
    struct Expected {
        Kind kind;
        std::string id;
        std::string label;
    };
    const std::vector<Expected> expected = {
        {Kind::Item, "show", "Abrir Murmo"},
        {Kind::Item, "copy_last", "Copiar \xC3\xBAltima transcri\xC3\xA7\xC3\xA3o"},
        {Kind::Item, "paste_last", "Colar \xC3\xBAltima transcri\xC3\xA7\xC3\xA3o"},
        // The emoji is followed by two blanks.
        {Kind::Item, "play", "\xF0\x9F\x8E\xBE  Brincar com o Murmo"},
        {Kind::Item, "check_update",
         "\xF0\x9F\x94\x84  Buscar atualiza\xC3\xA7\xC3\xB5"
         "es"},
        {Kind::Separator, "", ""},
        {Kind::Item, "quit", "Sair"},
    };
    const std::vector<shell::TrayMenuEntry> menu = tray_menu_entries();
    ASSERT_EQ(menu.size(), expected.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].kind, expected[i].kind) << i;
        EXPECT_EQ(menu[i].id, expected[i].id) << i;
        EXPECT_EQ(menu[i].label, expected[i].label) << i;
        EXPECT_TRUE(menu[i].enabled) << i;
    }
}

TEST(TrayRecordingIcon, IsAnOpaqueRedSquareOf32Pixels) {
    const shell::RgbaImage icon = make_recording_icon();
    EXPECT_EQ(icon.width, 32U);
    EXPECT_EQ(icon.height, 32U);
    ASSERT_EQ(icon.rgba.size(), 4096U);
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        ASSERT_EQ(icon.rgba[i], 0xDC) << i;
        ASSERT_EQ(icon.rgba[i + 1], 0x26) << i;
        ASSERT_EQ(icon.rgba[i + 2], 0x26) << i;
        ASSERT_EQ(icon.rgba[i + 3], 0xFF) << i;
    }
}

// The hotkey receiver must never wait for the main thread: the change is
// queued there. Run before any tray exists, it does nothing, and fails in
// nothing.
TEST(TrayRecording, IsQueuedToTheMainLoopAndWithoutATrayDoesNothing) {
    ASSERT_EQ(shell::try_state<TrayState>(), nullptr);
    testing::TempDir folder;
    logging::init_logging_with({"info", logging::ColourChoice::Never, folder.path / "log"});
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    set_tray_recording(true);
    set_tray_recording(false);
    EXPECT_TRUE(g_main_context_pending(nullptr)) << "not queued to the main loop";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    EXPECT_EQ(shell::try_state<TrayState>(), nullptr);
    logging::flush_log();
    EXPECT_EQ(testing::read_text(folder.path / "log"), "");
    logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
}

}  // namespace
}  // namespace murmo
