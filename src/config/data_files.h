#pragma once
// Reading the small documents of the data folder. They are written with
// write_private_file (base/private_file.h), so a reader never sees a torn
// file and no other user can read what Murmo wrote.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace murmo {

// Our documents are a few hundred bytes; anything far larger is not ours.
inline constexpr std::size_t kMaxDataFileBytes = 1 << 20;

// The whole file, or none when it is missing, unreadable or over the limit.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kMaxDataFileBytes);

}  // namespace murmo
