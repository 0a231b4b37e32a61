#pragma once
// Commands that only the test build answers, so that integration tests can
// reach what no page of the program can: the last transcription, the tray
// menu and icon without a notification-area host, the tray's look as the
// toolkit holds it, and whether a window is shown. The program users run
// never knows these names.

#include <span>

#include "commands/dispatcher.h"

namespace murmo::commands {

std::span<const CommandEntry> test_command_table();

}  // namespace murmo::commands
