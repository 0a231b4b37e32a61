/*
 * Builds the paths of Murmo's files on the profile folder; without one, overlay_json_path and
 * log_file_path give none, while the others fall back to the current folder.
 */
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace murmo {
namespace {

constexpr const char* kDataFolderName = ".murmo";

std::optional<std::filesystem::path> home_from_password_database() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion, and 16384 bytes are used then.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as success with `found` null, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return std::nullopt;
    }
    // `pw_dir` points into `buffer`, so the path must copy it before the function returns.
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
    // With HOME set but empty, data_dir() becomes the relative path ".murmo".
    if (const char* home = std::getenv("HOME")) {
        return std::filesystem::path(home);
    }
    return home_from_password_database();
}

std::filesystem::path data_dir() {
    if (auto profile = profile_dir()) {
        return *profile / kDataFolderName;
    }
    return std::filesystem::path(".") / kDataFolderName;
}

std::filesystem::path config_toml_path() { return data_dir() / "config.toml"; }
std::filesystem::path session_json_path() { return data_dir() / "session.json"; }
std::filesystem::path usage_path() { return data_dir() / "usage.json"; }

std::optional<std::filesystem::path> overlay_json_path() {
    if (auto profile = profile_dir()) {
        return *profile / kDataFolderName / "overlay.json";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> log_file_path() {
    if (auto profile = profile_dir()) {
        return *profile / kDataFolderName / "ulk.log";
    }
    return std::nullopt;
}

}  // namespace murmo
