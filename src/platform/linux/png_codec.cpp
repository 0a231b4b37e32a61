/*
 * Converts between ClipboardImage pixels and PNG bytes through gdk-pixbuf. Both directions refuse
 * empty pictures and those over kMaxClipboardImagePixels before the library sees them, and report
 * failure through codec_error. Decoding reads the size from the raw header, runs the loader, adds
 * alpha where it is missing and copies the rows out tightly packed. GLib objects are released by
 * hand, so a new early return must free what is held at that point.
 */
#include "platform/linux/png_codec.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <optional>

namespace murmo {
namespace {

constexpr int kBytesPerPixel = 4;
constexpr int kBitsPerSample = 8;
constexpr const char* kPngType = "png";

// Takes ownership of `error` and frees it once its message is copied, so callers must not use it
// afterwards. With null the text ends after `what`.
Error codec_error(std::string_view what, GError* error) {
    std::string text = std::string(kClipboardUnknownErrorPrefix) + std::string(what);
    if (error != nullptr) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    return Error{std::move(text)};
}

// The PNG signature, then the IHDR chunk, which every PNG starts with: its
// length (13), its type, then the width and height as big-endian numbers.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// The explicit length is needed because the literal starts with a zero byte, which would otherwise
// end the view at once.
constexpr std::string_view kHeaderChunk = std::string_view("\0\0\0\x0dIHDR", 8);
// 8 signature bytes and 8 chunk bytes put the width at offset 16, the height at 20 and the end at
// 24.
constexpr std::size_t kWidthOffset = kPngSignature.size() + kHeaderChunk.size();
constexpr std::size_t kHeightOffset = kWidthOffset + 4;
constexpr std::size_t kHeaderEnd = kHeightOffset + 4;

// Needs four bytes from `offset` on; png_size checks the length first. The cast keeps bytes of
// 0x80 and up from sign-extending over the value. Bytes 00 00 01 02 give 258.
uint32_t big_endian_at(std::string_view bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

struct PngSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

std::optional<PngSize> png_size(std::string_view png) {
    if (png.size() < kHeaderEnd || !png.starts_with(kPngSignature) ||
        png.substr(kPngSignature.size(), kHeaderChunk.size()) != kHeaderChunk) {
        return std::nullopt;
    }
    return PngSize{big_endian_at(png, kWidthOffset), big_endian_at(png, kHeightOffset)};
}

// Expects four channels of 8 bits, which decode_png ensures before calling; with three channels
// the copy would read beyond a row's pixels.
ClipboardImage image_of(GdkPixbuf* pixbuf) {
    ClipboardImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const std::size_t row_bytes = std::size_t{image.width} * kBytesPerPixel;
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.resize(row_bytes * image.height);
    // Source rows may be padded to the stride, so one copy of the whole block would shift later
    // rows. At width 3 each row takes 12 bytes, whatever the stride.
    for (uint32_t row = 0; row < image.height; ++row) {
        std::memcpy(&image.rgba[row * row_bytes], pixels + row * stride, row_bytes);
    }
    return image;
}

}  // namespace

Result<std::string> encode_png(const ClipboardImage& image) {
    // The pixel limit also keeps the int casts below in range: even a single row of 67,108,864
    // pixels has a stride of 268,435,456.
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * kBytesPerPixel ||
        uint64_t{image.width} * image.height > kMaxClipboardImagePixels) {
        return codec_error("Could not place the specified image to the clipboard", nullptr);
    }
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, kBitsPerSample, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width) * kBytesPerPixel);
    // The pixbuf holds its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const gboolean saved =
        gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, kPngType, nullptr, nullptr, &error);
    g_object_unref(pixbuf);
    if (saved == FALSE) {
        return codec_error("Could not encode the image as PNG", error);
    }
    // Built with the size because PNG data contains zero bytes.
    std::string png(buffer, size);
    g_free(buffer);
    return png;
}

Result<ClipboardImage> decode_png(std::string_view png) {
    // Decoding needs the whole picture in memory, several times over: a
    // small file can stand for a huge one, so its header decides first.
    const std::optional<PngSize> size = png_size(png);
    if (!size || size->width == 0 || size->height == 0) {
        return codec_error("The clipboard's PNG picture could not be decoded", nullptr);
    }
    // Widened to 64 bits first: 65536 × 65536 would wrap to 0 in 32 bits and pass.
    if (uint64_t{size->width} * size->height > kMaxClipboardImagePixels) {
        return codec_error("The clipboard's picture is too large", nullptr);
    }
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(kPngType, &error);
    if (loader == nullptr) {
        return codec_error("No PNG decoder is available", error);
    }
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                                 png.size(), &error) != FALSE;
    // Closing is required even after a failed write; its own error then adds nothing.
    GError* close_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr) != FALSE;
    if (!written || !closed) {
        g_object_unref(loader);
        return codec_error("The clipboard's PNG picture could not be decoded", written ? close_error : error);
    }
    // The loader owns this pixbuf, so it must outlive the last use of `decoded`.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    if (decoded == nullptr || gdk_pixbuf_get_bits_per_sample(decoded) != kBitsPerSample) {
        g_object_unref(loader);
        return codec_error("The clipboard's PNG picture could not be decoded", nullptr);
    }
    // Returns a new pixbuf even if alpha was already there. FALSE means no colour is turned
    // transparent, so the zeros after it are unused.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    if (with_alpha == nullptr) {
        return codec_error("The clipboard's PNG picture could not be decoded", nullptr);
    }
    ClipboardImage image = image_of(with_alpha);
    g_object_unref(with_alpha);
    return image;
}

}  // namespace murmo
