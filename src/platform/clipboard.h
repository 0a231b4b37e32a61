#pragma once
// The desktop's clipboard: plain text and pictures. What Murmo puts there is
// served by an owner of the layer's own, never by the window toolkit's event
// loop, so the clipboard keeps answering while the main thread (or a paste
// that waits for another program to fetch the text) is busy. Errors carry the
// layer's own English texts, which reach the log and the pages unchanged.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmo {

// Reads give up after this long without an answer from the clipboard's owner.
inline constexpr std::chrono::milliseconds kClipboardReadTimeout{1000};
// The process waits no longer than this, on its way out, for a clipboard
// manager to take over what Murmo put on the clipboard.
inline constexpr std::chrono::milliseconds kClipboardHandOverTimeout{1000};

inline constexpr std::string_view kClipboardHeldByAnotherParty =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardContentNotAvailable =
    "The clipboard holds nothing in the requested format.";
inline constexpr std::string_view kClipboardTextNotConvertible =
    "The clipboard text could not be converted to UTF-8.";
// Prefix of the texts for everything else; the detail follows it.
inline constexpr std::string_view kClipboardUnknownErrorPrefix =
    "Unknown error while interacting with the clipboard: ";

// A picture as straight (not premultiplied) RGBA, four bytes a pixel, rows
// top to bottom.
struct ClipboardImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// A text exactly as the clipboard's owner offered it, whatever its bytes:
// the target it was asked for ("UTF8_STRING", say) and the type it came as.
struct ClipboardRawText {
    std::string target;
    std::string type;
    std::string bytes;
};

// The clipboard's text as UTF-8; kClipboardTextNotConvertible when its
// bytes are not text in the encoding they claim.
Result<std::string> clipboard_read_text();
// The clipboard's text as its owner offers it, unconverted: for putting back
// a text that clipboard_read_text cannot convert.
Result<ClipboardRawText> clipboard_read_raw_text();
// The clipboard's picture, read from its PNG form.
Result<ClipboardImage> clipboard_read_image();
// Replaces the clipboard's content with `text`. Murmo owns the clipboard
// until another program takes it.
Result<void> clipboard_write_text(std::string_view text);
// Replaces the clipboard's content with `image`, offered as PNG.
Result<void> clipboard_write_image(const ClipboardImage& image);
// Replaces the clipboard's content with `text`, offered under its target
// only, with its type and bytes unchanged.
Result<void> clipboard_write_raw_text(const ClipboardRawText& text);

// For the way out of the process. When Murmo owns the clipboard and a
// clipboard manager runs (one owns the CLIPBOARD_MANAGER selection), asks
// it to keep a copy (SAVE_TARGETS) and waits until it has, or `timeout`
// has passed. True when the manager confirmed. Returns at once when Murmo
// never wrote to the clipboard.
bool clipboard_hand_over_to_manager(std::chrono::milliseconds timeout = kClipboardHandOverTimeout);

// How many times another program has fetched the data of what Murmo put on
// the clipboard, over the whole process. Listing the formats offered does not
// count.
uint64_t clipboard_fetch_count();
// Waits until the count exceeds `seen` (true) or `timeout` passes (false).
bool wait_for_clipboard_fetch(uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace murmo
