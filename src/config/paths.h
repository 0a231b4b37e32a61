#pragma once
// Where Murmo keeps its files: ".murmo" in the user's profile folder. Every
// path is computed anew at each use; nothing is cached.

#include <filesystem>
#include <optional>

namespace murmo {

// $HOME (an empty $HOME is used unchanged), else the password database's home
// folder; none when neither gives one.
std::optional<std::filesystem::path> profile_dir();

// profile_dir()/.murmo, or ./.murmo when there is no profile folder.
std::filesystem::path data_dir();
std::filesystem::path config_toml_path();
std::filesystem::path session_json_path();
std::filesystem::path usage_path();

// Only under a real profile folder: no fallback to the current folder.
std::optional<std::filesystem::path> overlay_json_path();
std::optional<std::filesystem::path> log_file_path();

}  // namespace murmo
