/*
 * Rules for the Debian package on Linux: recognising one by its first bytes, removing a stored one
 * together with its folder, and locating the helper program and building its arguments. Removal
 * depends on the folder's name having the expected shape, so a path elsewhere is left alone.
 */
#include "updater/linux_profile.h"

#include <unistd.h>

#include <cstring>

namespace murmo::updater {
namespace {

constexpr std::string_view kArchiveMagic = "!<arch>\n";
constexpr std::string_view kFirstMemberName = "debian-binary";
constexpr std::string_view kFolderMark = "-updater-";
// Equals the number of characters mkdtemp fills in for write_installer_file; the two must change
// together.
constexpr size_t kFolderRandomLetters = 6;

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_installer_folder_name(std::string_view name) {
    // Requires more than 9 + 6 = 15 characters, so something must precede the mark, and the substr
    // positions below cannot wrap. "Murmo-1.2.3-updater-aB3xY9" has 26: the random part starts at
    // 20, the mark at 11.
    if (name.size() <= kFolderMark.size() + kFolderRandomLetters) return false;
    const std::string_view random = name.substr(name.size() - kFolderRandomLetters);
    const std::string_view mark =
        name.substr(name.size() - kFolderRandomLetters - kFolderMark.size(), kFolderMark.size());
    for (const char c : random) {
        if (!is_letter_or_digit(c)) return false;
    }
    return mark == kFolderMark;
}

void remove_installer_package(const std::filesystem::path& package) {
    const std::filesystem::path folder = package.parent_path();
    // A package directly in /tmp has the folder name "tmp", so nothing is deleted.
    if (!is_installer_folder_name(folder.filename().string())) return;
    ::unlink(package.c_str());
    // Only an empty folder goes: anything else found there stays.
    ::rmdir(folder.c_str());
}

// Looks at the first 8 + 13 = 21 bytes only; the rest of the archive is not examined. The length
// test comes first so that shorter input is never read past its end.
bool is_debian_package(std::span<const uint8_t> bytes) {
    const size_t needed = kArchiveMagic.size() + kFirstMemberName.size();
    return bytes.size() >= needed &&
           std::memcmp(bytes.data(), kArchiveMagic.data(), kArchiveMagic.size()) == 0 &&
           std::memcmp(bytes.data() + kArchiveMagic.size(), kFirstMemberName.data(),
                       kFirstMemberName.size()) == 0;
}

std::filesystem::path installer_helper_path(const std::string& fixed,
                                            const std::filesystem::path& own_executable) {
    // A fixed path wins; otherwise the helper is expected beside the running executable, in
    // /usr/bin for /usr/bin/murmo.
    if (!fixed.empty()) return fixed;
    return own_executable.parent_path() / kInstallerHelperName;
}

// The order matters, as the arguments carry no names: the package, the executable, then the
// process id in decimal.
std::vector<std::string> installer_helper_arguments(const std::filesystem::path& package,
                                                    const std::filesystem::path& own_executable,
                                                    pid_t own_pid) {
    return {package.string(), own_executable.string(), std::to_string(own_pid)};
}

}  // namespace murmo::updater
