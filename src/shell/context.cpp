/*
 * Turns compiled-in constants into the one ShellContext that describes the program. The version
 * string is split into its numbers, the two windows are described field by field, and the icon,
 * page permissions and updater settings come from their own modules. A version that does not parse
 * ends the process, so the caller gets a context with consistent version fields or none.
 */
#include "shell/context.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "shell/permissions.h"
#include "shell/release_build.h"
#include "shell/window_icon.h"

namespace murmo::shell {
namespace {

constexpr std::string_view kProductName = "Murmo";
constexpr std::string_view kVersion = "0.1.16";
constexpr std::string_view kIdentifier = "dev.murmo.app";
constexpr std::string_view kDescription = "Murmo — App Desktop de Ditado por Voz";
// Ties the literal above to the build's own version: raising one without the other stops
// compilation.
static_assert(std::string_view(MURMO_VERSION) == kVersion,
              "the build's version and the package version differ");

constexpr uint32_t kWindowIconSide = 32;

[[noreturn]] void constant_failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Takes a number off the front of `rest` and leaves the remainder to the caller. Text without a
// number, or one too large for int, aborts.
int parse_number(std::string_view& rest) {
    int value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc{} || end == rest.data()) constant_failed("versão do pacote inválida");
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return value;
}

PackageIdentity package_identity() {
    PackageIdentity identity;
    identity.product_name = kProductName;
    identity.version = kVersion;
    identity.identifier = kIdentifier;
    identity.description = kDescription;
    // "0.1.16" gives 0 and leaves ".1.16", then 1 and ".16", then 16 and nothing. A suffix as in
    // "0.1.16-beta" would leave "-beta" and abort.
    std::string_view rest = kVersion;
    identity.major = parse_number(rest);
    if (!rest.starts_with('.')) constant_failed("versão do pacote inválida");
    rest.remove_prefix(1);
    identity.minor = parse_number(rest);
    if (!rest.starts_with('.')) constant_failed("versão do pacote inválida");
    rest.remove_prefix(1);
    identity.patch = parse_number(rest);
    if (!rest.empty()) constant_failed("versão do pacote inválida");
    return identity;
}

// Fields not set here keep the defaults of WindowSettings, so this window has decorations and a
// taskbar entry.
WindowSettings main_window() {
    WindowSettings window;
    window.label = "main";
    window.page = "index.html";
    window.title = "Murmo";
    window.width = 420;
    window.height = 560;
    window.centred = true;
    window.visible = true;
    window.focused = true;
    window.resizable = false;
    return window;
}

WindowSettings overlay_window() {
    WindowSettings window;
    window.label = "overlay";
    window.page = "overlay.html";
    window.title = "Murmo Overlay";
    window.width = 200;
    window.height = 200;
    window.centred = false;  // the set-up step places it
    window.visible = false;
    window.focused = false;
    window.resizable = false;
    window.minimizable = false;
    window.decorations = false;
    window.transparent = true;
    window.always_on_top = true;
    // The orb follows the user to every workspace: it is how a dictation
    // shows, and the rescue popup comes where the user is.
    window.all_workspaces = true;
    window.skip_taskbar = true;
    window.shadow = false;
    return window;
}

}  // namespace

ShellContext build_context(std::span<const PageFile> page_files) {
    ShellContext context;
    context.package = package_identity();
    context.windows = {main_window(), overlay_window()};
    // Only the span is copied; the caller's page files must outlive the context.
    context.page_files = page_files;
    context.window_icon = draw_window_icon(kWindowIconSide);
    context.permissions = program_page_permissions();
    context.updater = release_build().updater;
    return context;
}

}  // namespace murmo::shell
