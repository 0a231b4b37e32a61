#include "config/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace murmo {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::size_t kReadChunkBytes = std::size_t{64} * 1024;

Error system_error_text(int error_number) {
    return make_error(std::system_category().message(error_number));
}

// Closes a descriptor when the scope ends, unless it was released.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() {
        int value = fd;
        fd = -1;
        return value;
    }
};

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error_text(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The rename is only durable once the folder's entry list reaches the disk;
// a failure here cannot undo the write, so it is not reported.
void sync_folder(const std::filesystem::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) {
        ::fsync(dir.fd);
    }
}

}  // namespace

void ensure_private_folder(const std::filesystem::path& folder) {
    // Walk down from the root so that every folder we create, not only the
    // last one, is private.
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part.empty() || part == partial.root_path()) {
            continue;
        }
        if (::mkdir(partial.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
            return;
        }
    }
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // Beside the target, so that the rename stays within one file system.
    std::string temp_name = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> temp_buffer(temp_name.begin(), temp_name.end());
    temp_buffer.push_back('\0');

    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    FileDescriptor file(::mkostemp(temp_buffer.data(), O_CLOEXEC));
    if (file.fd < 0) {
        return system_error_text(errno);
    }
    const std::filesystem::path temp_path(temp_buffer.data());

    auto fail = [&](int error_number) -> Result<void> {
        ::unlink(temp_path.c_str());
        return system_error_text(error_number);
    };

    if (auto written = write_all(file.fd, bytes); !written) {
        ::unlink(temp_path.c_str());
        return written;
    }
    if (::fsync(file.fd) != 0) {
        return fail(errno);
    }
    if (::close(file.release()) != 0) {
        return fail(errno);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        return fail(errno);
    }
    sync_folder(folder);
    return {};
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps a FIFO planted in the folder from stalling the open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    if (static_cast<unsigned long long>(info.st_size) > max_bytes) {
        return std::nullopt;
    }

    // The size may change while we read: read until the end, never past the cap.
    std::string content;
    std::vector<char> chunk(kReadChunkBytes);
    for (;;) {
        ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(chunk.data(), static_cast<std::size_t>(got));
        if (content.size() > max_bytes) {
            return std::nullopt;
        }
    }
    return content;
}

}  // namespace murmo
