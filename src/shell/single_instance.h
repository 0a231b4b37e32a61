#pragma once
// One Murmo per user session. The first start holds an exclusive lock on
// "murmo.lock" for its whole life and listens on "murmo.sock" beside it; a
// later start finds the lock taken, passes its arguments and working folder
// over the socket and ends. The folder is $XDG_RUNTIME_DIR/murmo (mode 0700),
// or the data folder when XDG_RUNTIME_DIR is unset.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace murmo::shell {

// Where the lock and the socket live.
std::filesystem::path single_instance_dir();

// True when another instance of this user runs: this start has been handed
// to it and the caller ends with exit code 0 before creating any window.
// False when this process is now the one instance (it keeps the lock and the
// listening socket for the rest of its life).
bool hand_over_to_running_instance();

// Whether this process took the lock, so that no other instance of this user
// runs: false before hand_over_to_running_instance(), after it handed over,
// and when the lock could not be used.
bool holds_single_instance_lock();

// Serves later starts on the GLib main loop of the main thread: each one's
// arguments and working folder reach `on_second_instance` there. Call once,
// after hand_over_to_running_instance() returned false.
void serve_second_instances(std::function<void(std::vector<std::string>, std::string)> on_second_instance);

}  // namespace murmo::shell
