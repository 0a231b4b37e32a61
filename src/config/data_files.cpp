#include "config/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_descriptor.h"

namespace murmo {
namespace {

constexpr std::size_t kReadChunkBytes = std::size_t{64} * 1024;

}  // namespace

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
