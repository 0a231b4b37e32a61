#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "base/system_error.h"
#include "base/write_all.h"

namespace murmo {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr std::string_view kTempMarker = ".tmp-";
// mkostemp's unique part.
constexpr std::string_view kTempUniquePattern = "XXXXXX";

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
    std::string temp_name = (folder / private_temp_name(path.filename().native())).string();
    std::vector<char> temp_buffer(temp_name.begin(), temp_name.end());
    temp_buffer.push_back('\0');

    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    FileDescriptor file(::mkostemp(temp_buffer.data(), O_CLOEXEC));
    if (file.fd < 0) {
        return system_error(errno);
    }
    const std::filesystem::path temp_path(temp_buffer.data());

    auto fail = [&](int error_number) -> Result<void> {
        ::unlink(temp_path.c_str());
        return system_error(error_number);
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

std::string private_temp_name(std::string_view file_name) {
    std::string name = ".";
    name += file_name;
    name += kTempMarker;
    name += kTempUniquePattern;
    return name;
}

bool is_private_temp_name(std::string_view name) {
    const std::size_t marker_length = kTempMarker.size() + kTempUniquePattern.size();
    // At least one character of the file's own name between the dot and the marker.
    if (name.size() < 1 + 1 + marker_length || name.front() != '.') {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - marker_length);
    if (!tail.starts_with(kTempMarker)) {
        return false;
    }
    for (const char c : tail.substr(kTempMarker.size())) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

}  // namespace murmo
