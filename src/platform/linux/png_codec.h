#pragma once
// PNG to and from straight RGBA pixels, for the clipboard's pictures.

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clipboard.h"

namespace murmo {

// Larger pictures are refused rather than decoded: 8192 × 8192 pixels.
inline constexpr uint64_t kMaxClipboardImagePixels = uint64_t{8192} * 8192;

Result<std::string> encode_png(const ClipboardImage& image);
// Pictures without an alpha channel come back opaque.
Result<ClipboardImage> decode_png(std::string_view png);

}  // namespace murmo
