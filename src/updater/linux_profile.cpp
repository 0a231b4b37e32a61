#include "updater/linux_profile.h"

#include <cstring>

namespace murmo::updater {
namespace {

constexpr std::string_view kArchiveMagic = "!<arch>\n";
constexpr std::string_view kFirstMemberName = "debian-binary";

}  // namespace

bool is_debian_package(std::span<const uint8_t> bytes) {
    const size_t needed = kArchiveMagic.size() + kFirstMemberName.size();
    return bytes.size() >= needed &&
           std::memcmp(bytes.data(), kArchiveMagic.data(), kArchiveMagic.size()) == 0 &&
           std::memcmp(bytes.data() + kArchiveMagic.size(), kFirstMemberName.data(),
                       kFirstMemberName.size()) == 0;
}

std::filesystem::path installer_helper_path(const std::string& fixed,
                                            const std::filesystem::path& own_executable) {
    if (!fixed.empty()) return fixed;
    return own_executable.parent_path() / kInstallerHelperName;
}

std::vector<std::string> installer_helper_arguments(const std::filesystem::path& package,
                                                    const std::filesystem::path& own_executable,
                                                    pid_t own_pid) {
    return {package.string(), own_executable.string(), std::to_string(own_pid)};
}

}  // namespace murmo::updater
