#include "updater/installer_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace murmo::updater {
namespace {

constexpr std::string_view kRandomSuffix = "XXXXXX";
constexpr mode_t kPrivateFileMode = 0600;
// Writes go out in pieces the kernel takes at once.
constexpr size_t kWriteChunkBytes = size_t{8} << 20;

Error system_error_text(int error_number) {
    return make_error(std::system_category().message(error_number));
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

int write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), kWriteChunkBytes));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return 0;
}

// The file inside the folder `folder_fd`; an error number, or 0.
int write_file_at(int folder_fd, const std::string& name, std::span<const uint8_t> bytes) {
    Descriptor file(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kPrivateFileMode));
    if (file.fd < 0) return errno;
    if (int error = write_all(file.fd, bytes); error != 0) return error;
    if (::fsync(file.fd) != 0) return errno;
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return errno;
    // The new entry reaches the disk with the folder.
    ::fsync(folder_fd);
    return 0;
}

}  // namespace

std::filesystem::path user_temp_folder() {
    const char* variable = std::getenv("TMPDIR");
    if (variable != nullptr && variable[0] == '/') return variable;
    return "/tmp";
}

Result<std::filesystem::path> write_installer_file(const std::filesystem::path& parent,
                                                   std::string_view folder_prefix, std::string_view file_name,
                                                   std::span<const uint8_t> bytes) {
    std::string pattern = (parent / (std::string(folder_prefix) + std::string(kRandomSuffix))).string();
    // mkdtemp makes the folder with mode 0700 and a name no one had.
    if (::mkdtemp(pattern.data()) == nullptr) return system_error_text(errno);
    const std::filesystem::path folder = pattern;
    const std::string name(file_name);

    int error = 0;
    {
        Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        error = folder_fd.fd < 0 ? errno : write_file_at(folder_fd.fd, name, bytes);
    }
    if (error != 0) {
        ::unlink((folder / name).c_str());
        ::rmdir(folder.c_str());
        return system_error_text(error);
    }
    return folder / name;
}

}  // namespace murmo::updater
