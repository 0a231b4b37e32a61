#pragma once
// The window that dictated text goes to, giving it the focus back before a
// paste, and whether the focused element there takes typed text. Also the
// focus lines of the log that tell afterwards where a paste went.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window_system.h"

namespace murmo {

// The paste target: always a window of another process; 0 until the first
// one is seen, never cleared afterwards.
inline std::atomic<WindowHandle> focus_target_window{0};

// The foreground (active) window and the process that owns it; pid 0 when
// it cannot be told. A window of 0 means none.
struct ForegroundWindow {
    WindowHandle window = 0;
    uint32_t pid = 0;
};
ForegroundWindow foreground_window();

// Every 2 s, forever: remembers the foreground window when it belongs to
// another process.
void foreground_tracker_thread();
// One look of the tracker, without the wait.
void track_foreground_window();

// "'title' (pid=N, hwnd=0x…)", or "null" for 0.
std::string describe_window(WindowHandle window);
// At most this many UTF-16 units of a title reach the log.
inline constexpr std::size_t kTitleMaxUnits = 127;
// A title as describe_window writes it: invalid UTF-8 as U+FFFD, cut on a
// character boundary to kTitleMaxUnits UTF-16 units.
std::string title_for_log(std::string_view raw);
void log_focus_state();
void restore_focus();
bool is_browser_process(uint32_t pid);
// True for a text field and when the accessibility service gives no answer.
bool focus_is_text_field();

enum class TextFieldOutcome { Yes, No, NoAnswer };
// The word the log uses for an outcome.
std::string_view outcome_text(TextFieldOutcome outcome);
// Whether the focused element takes typed text, from what the accessibility
// service tells about it; `in_browser` is whether its process is a browser.
TextFieldOutcome text_field_outcome(const AccessibleFacts& facts, bool in_browser);

}  // namespace murmo
