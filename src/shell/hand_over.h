#pragma once
// The shell's clean-up before the process hands itself over to an installer
// and ends, and its undoing when the hand-over failed.

namespace murmo::shell {

// Every tray icon out of the notification area, every window hidden. Any
// thread: runs on the main thread and returns once done.
void clean_up_before_exit();

// The tray icons back, and the windows that were shown before, "main" in
// any case, focused. Any thread, as above.
void undo_clean_up_before_exit();

}  // namespace murmo::shell
