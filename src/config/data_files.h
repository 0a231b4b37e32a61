#pragma once
// Reading and writing the small documents of the data folder. Every writer
// goes through write_private_file, so a reader never sees a torn file and no
// other user can read what Murmo wrote.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace murmo {

// Our documents are a few hundred bytes; anything far larger is not ours.
inline constexpr std::size_t kMaxDataFileBytes = 1 << 20;

// Creates the folder (and missing parents) with mode 0700; failures ignored,
// since the write that follows reports them.
void ensure_private_folder(const std::filesystem::path& folder);

// Writes a temporary 0600 file beside `path`, flushes it and renames it over
// `path`. The error text is the system's.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or none when it is missing, unreadable or over the limit.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kMaxDataFileBytes);

}  // namespace murmo
