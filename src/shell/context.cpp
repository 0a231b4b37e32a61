#include "shell/context.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "shell/permissions.h"

namespace murmo::shell {
namespace {

constexpr std::string_view kProductName = "Murmo";
constexpr std::string_view kVersion = "0.1.16";
constexpr std::string_view kIdentifier = "dev.murmo.app";
constexpr std::string_view kDescription = "Murmo — App Desktop de Ditado por Voz";
static_assert(std::string_view(MURMO_VERSION) == kVersion,
              "the build's version and the package version differ");

// The maker's backend project comes from the build (maker-backend.json), which
// the main page's sign-up redirect shares.
constexpr std::string_view kReleaseManifest =
    MURMO_MAKER_PROJECT_URL "/storage/v1/object/public/releases/latest.json";
// Public half only: a two-line minisign public-key file, base64 encoded.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzI4Q0IyRTQ1Njc0OTg1NwpSV1JYbUhSVzVMS013cGs3ZDczSjNO"
    "RGNn"
    "eGRTWWdaRlh2MS9zSFJMQjY4NmtWNmNqd0ZMd0czOQo=";

constexpr uint32_t kIconSize = 32;

[[noreturn]] void constant_failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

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
    window.skip_taskbar = true;
    window.shadow = false;
    return window;
}

// A glowing purple orb: a radial gradient from a light centre to a deep rim,
// with a one-pixel soft edge.
RgbaImage window_icon() {
    RgbaImage icon;
    icon.width = kIconSize;
    icon.height = kIconSize;
    icon.rgba.resize(static_cast<size_t>(kIconSize) * kIconSize * 4);
    constexpr double kCentre = kIconSize / 2.0;
    constexpr double kRadius = kIconSize / 2.0 - 1.0;
    constexpr double kLight[3] = {214, 204, 255};
    constexpr double kDeep[3] = {88, 62, 214};
    for (uint32_t y = 0; y < kIconSize; ++y) {
        for (uint32_t x = 0; x < kIconSize; ++x) {
            double dx = x + 0.5 - kCentre;
            double dy = y + 0.5 - kCentre;
            double distance = std::sqrt(dx * dx + dy * dy);
            double coverage = std::clamp(kRadius - distance + 0.5, 0.0, 1.0);
            // The highlight sits up and to the left, like light from above.
            double hx = dx + kRadius * 0.3;
            double hy = dy + kRadius * 0.3;
            double mix = std::clamp(std::sqrt(hx * hx + hy * hy) / (kRadius * 1.3), 0.0, 1.0);
            uint8_t* pixel = &icon.rgba[(static_cast<size_t>(y) * kIconSize + x) * 4];
            for (int c = 0; c < 3; ++c) {
                pixel[c] = static_cast<uint8_t>(std::lround(kLight[c] + (kDeep[c] - kLight[c]) * mix));
            }
            pixel[3] = static_cast<uint8_t>(std::lround(coverage * 255));
        }
    }
    return icon;
}

}  // namespace

ShellContext build_context(std::span<const PageFile> page_files) {
    ShellContext context;
    context.package = package_identity();
    context.windows = {main_window(), overlay_window()};
    context.page_files = page_files;
    context.window_icon = window_icon();
    context.permissions = program_page_permissions();
    context.updater.endpoints = {std::string(kReleaseManifest)};
    context.updater.pubkey = kUpdaterPublicKey;
    return context;
}

}  // namespace murmo::shell
