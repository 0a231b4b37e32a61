#include "hotkey/paste.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "base/threads.h"
#include "platform/clipboard.h"
#include "platform/keys.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;

// Lets the clipboard change settle before the keys go out.
constexpr std::chrono::milliseconds kBeforeKeys{50};
// The clipboard is never put back sooner than this after the keys.
constexpr std::chrono::milliseconds kMinBeforeRestore{150};
// A target that never fetches the text does not keep the old content away
// for longer than this.
constexpr std::chrono::milliseconds kMaxFetchWait{1000};
constexpr char32_t kPasteKeyCharacter = U'v';

using SavedClipboard = std::variant<std::monostate, std::string, ClipboardRawText, ClipboardImage>;

SavedClipboard save_clipboard() {
    Result<std::string> text = clipboard_read_text();
    if (text && !text->empty()) {
        return std::move(*text);
    }
    // A text in bytes that are not what they claim (an old program's, say)
    // is still the user's text: it goes back as it came, byte for byte.
    if (!text && text.error() == kClipboardTextNotConvertible) {
        if (Result<ClipboardRawText> raw = clipboard_read_raw_text(); raw && !raw->bytes.empty()) {
            return std::move(*raw);
        }
    }
    if (Result<ClipboardImage> image = clipboard_read_image(); image) {
        return std::move(*image);
    }
    return std::monostate{};
}

struct Turns {
    std::mutex mutex;
    // A read started ahead in the turn now held: no other turn's paste may
    // put it back. The turn holder's.
    std::future<SavedClipboard> saved;
};

// Never destroyed: a read started ahead may still finish while the process exits.
Turns& turns() {
    static auto* instance = new Turns;
    return *instance;
}

void restore_clipboard(const SavedClipboard& saved) {
    if (const auto* text = std::get_if<std::string>(&saved)) {
        (void)clipboard_write_text(*text);
    } else if (const auto* raw = std::get_if<ClipboardRawText>(&saved)) {
        (void)clipboard_write_raw_text(*raw);
    } else if (const auto* image = std::get_if<ClipboardImage>(&saved)) {
        (void)clipboard_write_image(*image);
    }
}

struct KeysSent {
    Result<void> result;
    bool paste_key_sent = false;
};

// The user's own modifiers (the next dictation's chord, say) are let go of
// for the Ctrl+V and pressed again when `keys` goes, if still held.
KeysSent send_ctrl_v() {
    KeySimulator keys;
    (void)keys.release_held_modifiers();
    (void)keys.key_release(NamedKey::Alt);
    if (Result<void> pressed = keys.key_press(NamedKey::Control); !pressed) {
        return {Error{fmt::format("Key press error: {}", pressed.error())}};
    }
    if (Result<void> clicked = keys.key_click_char(kPasteKeyCharacter); !clicked) {
        return {Error{fmt::format("Key click error: {}", clicked.error())}};
    }
    if (Result<void> released = keys.key_release(NamedKey::Control); !released) {
        return {Error{fmt::format("Key release error: {}", released.error())}, true};
    }
    return {{}, true};
}

// The target asks for the clipboard's data only when it handles Ctrl+V,
// which a busy program may do long after the keys went out; putting the old
// content back before then would paste that instead (a copied password, say).
// Keys that reached no text field bring no fetch to wait for.
void wait_for_paste(const KeysSent& keys, bool to_text_field, uint64_t fetches_before,
                    Clock::time_point keys_done) {
    if (keys.paste_key_sent && to_text_field) {
        (void)wait_for_clipboard_fetch(fetches_before, kMaxFetchWait);
    }
    std::this_thread::sleep_until(keys_done + kMinBeforeRestore);
}

}  // namespace

PasteTurn take_paste_turn() {
    Turns& state = turns();
    PasteTurn turn(state.mutex);
    // A read left by a turn that never pasted is nobody's.
    state.saved = {};
    return turn;
}

void save_clipboard_ahead(const PasteTurn& /*turn*/) {
    Turns& state = turns();
    auto reading = std::make_shared<std::promise<SavedClipboard>>();
    state.saved = reading->get_future();
    spawn_thread("", [reading] {
        try {
            reading->set_value(save_clipboard());
        } catch (...) {
            // The paste that waits for it fails as it would have reading itself.
            reading->set_exception(std::current_exception());
        }
    });
}

Result<void> paste_in_turn(const PasteTurn& /*turn*/, std::string_view text, const BeforeKeys& before_keys) {
    bool to_text_field = true;
    const auto run_before_keys = [&] {
        if (before_keys) {
            to_text_field = before_keys();
        }
    };
    // Taken, so that no later paste finds it.
    std::future<SavedClipboard> ahead = std::move(turns().saved);
    if (text.empty()) {
        run_before_keys();
        return {};
    }
    const SavedClipboard saved = ahead.valid() ? ahead.get() : save_clipboard();
    if (Result<void> written = clipboard_write_text(text); !written) {
        run_before_keys();
        return Error{fmt::format("Falha ao escrever clipboard: {}", written.error())};
    }
    const Clock::time_point written_at = Clock::now();
    try {
        run_before_keys();
    } catch (...) {
        // No paste follows: the clipboard is given back as before one.
        restore_clipboard(saved);
        throw;
    }
    std::this_thread::sleep_until(written_at + kBeforeKeys);
    // Fetches before this point (a clipboard manager copying the new
    // content, say) are not the target's.
    const uint64_t fetches_before = clipboard_fetch_count();
    const KeysSent keys = send_ctrl_v();
    wait_for_paste(keys, to_text_field, fetches_before, Clock::now());
    restore_clipboard(saved);
    return keys.result;
}

Result<void> paste_via_clipboard(std::string_view text) {
    const PasteTurn turn = take_paste_turn();
    return paste_in_turn(turn, text);
}

}  // namespace murmo
