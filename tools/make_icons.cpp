// A build-time tool: draws Murmo's icon at the sizes of the desktop's icon
// theme, from the same code that draws the windows' and the tray's icon.
//
//   make_icons <folder>   writes <folder>/32x32.png, 128x128.png, 256x256.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

#include "shell/window_icon.h"

namespace {

constexpr int kBytesPerPixel = 4;
constexpr int kBitsPerSample = 8;
constexpr unsigned kSides[] = {32, 128, 256};

bool write_png(murmo::shell::RgbaImage icon, const std::string& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, kBitsPerSample, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width) * kBytesPerPixel, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
    if (!saved) {
        std::fprintf(stderr, "make_icons: %s: %s\n", path.c_str(), error != nullptr ? error->message : "?");
        g_clear_error(&error);
    }
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons <folder>\n");
        return 2;
    }
    for (const unsigned side : kSides) {
        const std::string name = std::to_string(side) + "x" + std::to_string(side) + ".png";
        if (!write_png(murmo::shell::draw_window_icon(side), std::string(argv[1]) + "/" + name)) return 1;
    }
    return 0;
}
