#pragma once
// Everything about the program that is fixed when it is built: identity,
// window definitions, page files, icon, page permissions, updater settings.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmo::shell {

struct PackageIdentity {
    std::string product_name;  // "Murmo"
    std::string version;  // "0.1.16"
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string identifier;  // "dev.murmo.app"
    std::string description;
};

struct WindowSettings {
    std::string label;
    std::string page;
    std::string title;
    double width = 0;  // logical pixels
    double height = 0;
    bool centred = false;
    bool visible = true;
    bool focused = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool all_workspaces = false;  // on every virtual desktop (sticky)
    bool skip_taskbar = false;
    bool shadow = true;
};

// One embedded page file, brotli-compressed, keyed by its root-relative path.
struct PageFile {
    std::string_view key;
    std::span<const uint8_t> compressed;
};

struct RgbaImage {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PageGrant {
    std::vector<std::string> windows;  // glob patterns over window labels
    bool local_origin = true;
};

struct PagePermissions {
    std::map<std::string, std::vector<PageGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<PageGrant>, std::less<>> denied;
    bool own_commands_governed = false;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct ShellContext {
    PackageIdentity package;
    std::vector<WindowSettings> windows;  // "main", then "overlay"
    std::span<const PageFile> page_files;
    RgbaImage window_icon;  // 32 x 32
    PagePermissions permissions;
    UpdaterSettings updater;
};

// Assembles the context from constants; runs once, on its own thread.
ShellContext build_context(std::span<const PageFile> page_files);

}  // namespace murmo::shell
