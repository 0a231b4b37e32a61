#pragma once
// Files no other user may read, replaced whole: a reader never sees a torn
// file.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmo {

// Creates the folder (and missing parents) with mode 0700; failures ignored,
// since the write that follows reports them.
void ensure_private_folder(const std::filesystem::path& folder);

// Writes a temporary 0600 file beside `path`, flushes it and renames it over
// `path`. The error text is the system's.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The name of write_private_file's temporary file for `file_name`, with the
// six characters that make it unique still "XXXXXX".
std::string private_temp_name(std::string_view file_name);

// Whether a folder entry's name is one of write_private_file's temporary
// files: ".<name>.tmp-" and six characters.
bool is_private_temp_name(std::string_view name);

}  // namespace murmo
