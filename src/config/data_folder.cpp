/*
 * Tightens the rights of Murmo's folders and clears leftover temporary files. The public functions
 * get the folder from open_own_folder, which also fills in its stat data, and then work on that
 * descriptor. Holding the descriptor means the folder that was checked is the one changed, even if
 * the path is replaced meanwhile. Failures here are silent; successful changes are logged.
 */
#include "config/data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/file_descriptor.h"
#include "base/private_file.h"
#include "logging/logging.h"

namespace murmo {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kOthersAndGroupBits = 077;

// Looks at the group and other bits alone: 0750 becomes 0700, while 0500 is left as it is.
void tighten_folder(int folder_fd, const struct stat& info, const std::filesystem::path& folder) {
    if ((info.st_mode & kOthersAndGroupBits) == 0) {
        return;
    }
    if (::fchmod(folder_fd, kPrivateFolderMode) == 0) {
        LOG_WARN(logging::kConfig,
                 "Pasta de dados {} estava acessível a outros usuários (modo {:o}) — restrita a 700",
                 folder.string(), info.st_mode & kPermissionBits);
    }
}

// A file last modified 60 seconds ago is stale, one of 59 seconds is not; a modification time in
// the future gives a negative age and counts as fresh.
bool is_stale(const struct stat& info, std::time_t now) {
    const auto age = std::chrono::seconds(now - info.st_mtime);
    return age >= kStaleTempFileAge;
}

void remove_temp_files_in(int folder_fd, const std::filesystem::path& folder, OtherWriters others) {
    // The listing gets a descriptor of its own: closedir closes it.
    DIR* listing = ::fdopendir(::dup(folder_fd));
    if (listing == nullptr) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_private_temp_name(entry->d_name)) {
            continue;
        }
        struct stat info {};
        // AT_SYMLINK_NOFOLLOW judges a link as itself, so it fails the regular-file test whatever
        // it points to. The age matters only when other writers are possible.
        if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid() || (others == OtherWriters::Possible && !is_stale(info, now))) {
            continue;
        }
        if (::unlinkat(folder_fd, entry->d_name, 0) == 0) {
            LOG_INFO(logging::kConfig, "Arquivo temporário abandonado removido: {}",
                     (folder / entry->d_name).string());
        }
    }
    ::closedir(listing);
}

// The folder, opened, when it is a folder of ours; otherwise none.
FileDescriptor open_own_folder(const std::filesystem::path& folder, struct stat& info) {
    // O_NOFOLLOW: a link planted in place of the folder is not ours to change.
    FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd.valid()) {
        return folder_fd;
    }
    // `info` has meaning for the caller only when a valid descriptor comes back.
    if (::fstat(folder_fd.fd, &info) != 0 || info.st_uid != ::geteuid()) {
        return FileDescriptor{};
    }
    return folder_fd;
}

}  // namespace

void tidy_data_folder(const std::filesystem::path& folder) {
    struct stat info {};
    const FileDescriptor folder_fd = open_own_folder(folder, info);
    if (!folder_fd.valid()) {
        return;
    }
    tighten_folder(folder_fd.fd, info, folder);
}

void remove_temp_files(const std::filesystem::path& folder, OtherWriters others) {
    struct stat info {};
    const FileDescriptor folder_fd = open_own_folder(folder, info);
    if (folder_fd.valid()) {
        remove_temp_files_in(folder_fd.fd, folder, others);
    }
}

void make_folder_private(const std::filesystem::path& folder) {
    ensure_private_folder(folder);
    struct stat info {};
    // The folder may have existed before with a looser mode, so its mode is read afresh and
    // tightened if needed.
    const FileDescriptor folder_fd = open_own_folder(folder, info);
    if (folder_fd.valid()) {
        tighten_folder(folder_fd.fd, info, folder);
    }
}

}  // namespace murmo
