#pragma once

#include <span>

#include "commands/dispatcher.h"

namespace murmo::test_build {

// The commands the test build answers besides the program's own.
std::span<const commands::CommandEntry> test_commands();

}  // namespace murmo::test_build
