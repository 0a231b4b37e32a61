// The shell context: identity, window definitions, updater settings, icon.
#include "shell/context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "shell/pages.h"

namespace murmo::shell {
namespace {

std::vector<uint8_t> from_base64(std::string_view text) {
    // Decoded base64 is shorter than its text, four characters giving at most three bytes, so the
    // text's length is always room enough. The resize below cuts the buffer to what was really
    // written.
    std::vector<uint8_t> bytes(text.size());
    size_t length = 0;
    // No characters are given to be ignored, so a stray newline in the text fails the decoding.
    // Callers must strip line ends first.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

TEST(BuildContext, IdentityAndWindows) {
    ShellContext context = build_context(embedded_page_files());
    EXPECT_EQ(context.package.product_name, "Murmo");
    EXPECT_EQ(context.package.version, "0.1.16");
    EXPECT_EQ(context.package.major, 0);
    EXPECT_EQ(context.package.minor, 1);
    EXPECT_EQ(context.package.patch, 16);
    EXPECT_EQ(context.package.identifier, "dev.murmo.app");
    EXPECT_EQ(context.package.description, "Murmo — App Desktop de Ditado por Voz");
    // Compares addresses, not contents: the context has to refer to the very table it was given
    // and not to a copy of it.
    EXPECT_EQ(context.page_files.data(), embedded_page_files().data());

    // An assertion that stops the test, since the code below indexes both entries. The order
    // counts as well: main first, overlay second.
    ASSERT_EQ(context.windows.size(), 2U);
    const WindowSettings& main_window = context.windows[0];
    EXPECT_EQ(main_window.label, "main");
    EXPECT_EQ(main_window.page, "index.html");
    EXPECT_EQ(main_window.title, "Murmo");
    EXPECT_EQ(main_window.width, 420);
    EXPECT_EQ(main_window.height, 560);
    // The flags are joined into one expression, so a failure says that one of them is off but not
    // which.
    EXPECT_TRUE(main_window.centred && main_window.visible && main_window.focused &&
                main_window.decorations && main_window.minimizable && main_window.shadow);
    EXPECT_FALSE(main_window.resizable || main_window.transparent || main_window.always_on_top ||
                 main_window.all_workspaces || main_window.skip_taskbar);

    const WindowSettings& overlay = context.windows[1];
    EXPECT_EQ(overlay.label, "overlay");
    EXPECT_EQ(overlay.page, "overlay.html");
    EXPECT_EQ(overlay.title, "Murmo Overlay");
    EXPECT_EQ(overlay.width, 200);
    EXPECT_EQ(overlay.height, 200);
    // The overlay may take focus (focusable) but does not start with it (focused is false below),
    // and it starts hidden, so something has to show it later.
    EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.all_workspaces &&
                overlay.skip_taskbar && overlay.focusable && overlay.closable && overlay.maximizable);
    EXPECT_FALSE(overlay.centred || overlay.visible || overlay.focused || overlay.resizable ||
                 overlay.minimizable || overlay.decorations || overlay.shadow);
}

TEST(BuildContext, UpdaterSettings) {
    // An empty page table is enough here, because the updater settings do not come from the page
    // files.
    ShellContext context = build_context({});
    ASSERT_EQ(context.updater.endpoints.size(), 1U);
    const std::string& endpoint = context.updater.endpoints[0];
    // Checks the two ends of the address and leaves the project's host name between them open.
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with(".supabase.co/storage/v1/object/public/releases/latest.json")) << endpoint;

    // A two-line minisign public-key file: comment naming the key id, then
    // "Ed", the 8-byte key id and the 32-byte key.
    ASSERT_EQ(context.updater.pubkey.size(), 152U);
    // The setting is base64 around a whole key file whose second line is base64 again, hence two
    // decodings.
    std::vector<uint8_t> file = from_base64(context.updater.pubkey);
    std::string text(file.begin(), file.end());
    size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
    ASSERT_TRUE(text.ends_with("\n"));
    // Skips the comment line and its newline and drops the final newline. With the first newline
    // at 55 in a 113-byte file, this takes 56 characters from position 56, which decode to 42
    // bytes.
    std::vector<uint8_t> key = from_base64(text.substr(newline + 1, text.size() - newline - 2));
    ASSERT_EQ(key.size(), 42U);
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
}

TEST(BuildContext, WindowIconIsARoundOrb) {
    RgbaImage icon = build_context({}).window_icon;
    ASSERT_EQ(icon.width, 32U);
    ASSERT_EQ(icon.height, 32U);
    ASSERT_EQ(icon.rgba.size(), 4096U);
    // Pixels lie row by row, four bytes each with alpha last. Pixel (16, 16) is at (16 * 32 + 16)
    // * 4 + 3 = 2115, and the corner (31, 31) gives 4095, the last byte of the image.
    auto alpha = [&](uint32_t x, uint32_t y) { return icon.rgba[(y * icon.width + x) * 4 + 3]; };
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(31, 0), 0);
}

// Icon and key are compared in full, the permissions just by their number of entries.
TEST(BuildContext, SameOnEveryCall) {
    ShellContext first = build_context({});
    ShellContext second = build_context({});
    EXPECT_EQ(first.window_icon.rgba, second.window_icon.rgba);
    EXPECT_EQ(first.permissions.allowed.size(), second.permissions.allowed.size());
    EXPECT_EQ(first.updater.pubkey, second.updater.pubkey);
}

}  // namespace
}  // namespace murmo::shell
