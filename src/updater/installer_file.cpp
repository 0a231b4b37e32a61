/*
 * Writes bytes into a new file inside a new randomly named folder. The folder is made first and
 * opened, and the file is then created relative to that open descriptor, so the path is not looked
 * up again for it. Any failure after the folder exists goes through one clean-up that removes
 * both.
 */
#include "updater/installer_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/file_descriptor.h"
#include "base/system_error.h"
#include "base/write_all.h"

namespace murmo::updater {
namespace {

// mkdtemp requires the pattern to end in exactly these six characters.
constexpr std::string_view kRandomSuffix = "XXXXXX";
constexpr mode_t kPrivateFileMode = 0600;

// The file inside the folder `folder_fd`, written whole and flushed.
Result<void> write_file_at(int folder_fd, const std::string& name, std::span<const uint8_t> bytes) {
    // O_EXCL makes an existing entry of that name an error instead of overwriting it.
    FileDescriptor file(
        ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!file.valid()) return system_error(errno);
    Result<void> written =
        write_all(file.fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!written) return written;
    if (::fsync(file.fd) != 0) return system_error(errno);
    // Closed by hand because close can still report a write error; release gives up ownership
    // first, so the destructor does not close the descriptor a second time.
    if (::close(file.release()) != 0) return system_error(errno);
    // The new entry reaches the disk with the folder.
    ::fsync(folder_fd);
    return {};
}

}  // namespace

std::filesystem::path user_temp_folder() {
    const char* variable = std::getenv("TMPDIR");
    // An unset, empty or relative value, such as "tmp", falls through to /tmp.
    if (variable != nullptr && variable[0] == '/') return variable;
    return "/tmp";
}

Result<std::filesystem::path> write_installer_file(const std::filesystem::path& parent,
                                                   std::string_view folder_prefix, std::string_view file_name,
                                                   std::span<const uint8_t> bytes) {
    // mkdtemp writes the chosen name over the pattern, so it needs a string of its own that can
    // change.
    std::string pattern = (parent / (std::string(folder_prefix) + std::string(kRandomSuffix))).string();
    // mkdtemp makes the folder with mode 0700 and a name no one had.
    if (::mkdtemp(pattern.data()) == nullptr) return system_error(errno);
    const std::filesystem::path folder = pattern;
    const std::string name(file_name);

    const FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Result<void> written = folder_fd.valid() ? write_file_at(folder_fd.fd, name, bytes) : system_error(errno);
    // The file goes first, as rmdir removes only an empty folder. If the file was never created,
    // unlink just fails and the folder still goes.
    if (!written) {
        ::unlink((folder / name).c_str());
        ::rmdir(folder.c_str());
        return Error{written.error()};
    }
    return folder / name;
}

}  // namespace murmo::updater
