#pragma once
// Keeping Murmo's folders as it expects them at every start: closed to other
// users, and the data folder without the leftovers of a write that was
// killed midway.

#include <chrono>
#include <filesystem>

namespace murmo {

// A temporary file untouched for this long belongs to no write in progress:
// a write takes milliseconds, even that of another instance starting now.
inline constexpr std::chrono::minutes kStaleTempFileAge{1};

// Tightens `folder` to mode 0700 when it is ours and looser, logging the
// change; a folder that is missing or not ours is left alone.
void tidy_data_folder(const std::filesystem::path& folder);

// Whether another Murmo of this user may be writing in the data folder.
enum class OtherWriters {
    None,      // this process holds the single-instance lock
    Possible,  // the lock could not be used
};

// Removes our temporary files in `folder`, left by writes that were cut
// off; they may hold tokens. With no other writer, every one of them; else
// only those untouched for kStaleTempFileAge. Each removal is logged; a
// folder that is missing or not ours is left alone.
void remove_temp_files(const std::filesystem::path& folder, OtherWriters others);

// Creates `folder` (and missing parents) with mode 0700, or tightens it to
// 0700 when it is ours and looser, logging the change. A link in its place,
// or a folder of another user, is left alone.
void make_folder_private(const std::filesystem::path& folder);

}  // namespace murmo
