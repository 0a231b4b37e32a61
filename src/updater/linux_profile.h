#pragma once
// How a release reaches this Linux system: as a Debian package that our own
// helper, murmo-update, installs through the system's package tool.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmo::updater {

inline constexpr std::string_view kInvalidInstallerFormat = "invalid updater binary format";
inline constexpr std::string_view kDebianPackageExtension = "deb";
inline constexpr std::string_view kInstallerHelperName = "murmo-update";

// An ar archive ("!<arch>\n") whose first member is "debian-binary".
bool is_debian_package(std::span<const uint8_t> bytes);

// Where the helper is: the path the build fixed, else beside the program.
std::filesystem::path installer_helper_path(const std::string& fixed,
                                            const std::filesystem::path& own_executable);

// Whether `name` is one of the folders an installer is written to: a name
// ending in "-updater-" and 6 letters or digits.
bool is_installer_folder_name(std::string_view name);

// Removes the package and then its folder, once nobody will install it.
// Only a package inside such a folder is removed, and the folder only when
// nothing else is left in it.
void remove_installer_package(const std::filesystem::path& package);

// The helper's arguments: the package, Murmo's program file and process id.
std::vector<std::string> installer_helper_arguments(const std::filesystem::path& package,
                                                    const std::filesystem::path& own_executable,
                                                    pid_t own_pid);

}  // namespace murmo::updater
