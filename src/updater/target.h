#pragma once
// What a release is chosen by: the system, the processor and the kind of
// installer this binary was packaged with, and the names derived from them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmo::updater {

// Fills the bundle-type placeholder when the binary records no kind.
inline constexpr std::string_view kUnknownInstallerKind = "unknown";

struct UpdateTarget {
    std::string system;  // "linux", "windows"
    std::string arch;    // "x86_64"
    // What the binary was packaged as; none for a build that was not packaged.
    std::optional<std::string> installer_kind;
};

// This system and processor, with the kind the binary records.
UpdateTarget this_target(std::optional<std::string_view> recorded_kind);

// The platform keys in the order they are tried: system-arch-kind (only
// with a recorded kind), then system-arch.
std::vector<std::string> platform_keys(const UpdateTarget& target);

// The manifest URL with its placeholders filled, the forms braces take in a
// path first ("%7B%7Bcurrent_version%7D%7D", …), then the plain ones.
std::string fill_url_placeholders(std::string_view url, std::string_view current_version,
                                  const UpdateTarget& target);

// Control bytes, bytes of 0x80 and above and "+" as "%XX".
std::string percent_encode_version(std::string_view version);

// "None of the fallback platforms `[\"a\", \"b\"]` were found in the response
// `platforms` object".
std::string missing_platforms_text(const std::vector<std::string>& keys);

// The folder an installer is written to is this prefix and 6 random letters
// or digits: "Murmo-0.1.17-updater-".
std::string updater_folder_prefix(std::string_view product, std::string_view version);
// "Murmo-0.1.17-installer.deb"; `extension` without its dot.
std::string installer_file_name(std::string_view product, std::string_view version,
                                std::string_view extension);

}  // namespace murmo::updater
