#pragma once
// Putting a verified installer on disk where only this user can reach it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace murmo::updater {

// $TMPDIR when it names an absolute folder, else /tmp.
std::filesystem::path user_temp_folder();

// Creates a new folder `folder_prefix` + 6 random letters or digits in
// `parent` (mode 0700), and in it the new file `file_name` (mode 0600,
// never through a link), written whole and flushed to the disk. Gives the
// file's path, or the system's error text (nothing is left behind then).
Result<std::filesystem::path> write_installer_file(const std::filesystem::path& parent,
                                                   std::string_view folder_prefix, std::string_view file_name,
                                                   std::span<const uint8_t> bytes);

}  // namespace murmo::updater
