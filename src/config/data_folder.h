#pragma once
// Keeping Murmo's folders as it expects them at every start: closed to other
// users, and the data folder without the leftovers of a write that was
// killed midway.

#include <chrono>
#include <filesystem>

namespace murmo {

// A temporary file untouched for this long belongs to no write in progress:
// a write takes milliseconds, even that of a second instance starting now.
inline constexpr std::chrono::minutes kStaleTempFileAge{1};

// Tightens `folder` to mode 0700 when it is ours and looser, and removes our
// temporary files in it older than kStaleTempFileAge, which may hold tokens.
// Each change is logged; a folder that is missing or not ours is left alone.
void tidy_data_folder(const std::filesystem::path& folder);

// Creates `folder` (and missing parents) with mode 0700, or tightens it to
// 0700 when it is ours and looser, logging the change. A link in its place,
// or a folder of another user, is left alone.
void make_folder_private(const std::filesystem::path& folder);

}  // namespace murmo
