#pragma once

#include <string_view>

#include "base/result.h"

namespace murmo {

// Writes every byte, going on after short writes and interrupted calls. The
// error text is the system's.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace murmo
