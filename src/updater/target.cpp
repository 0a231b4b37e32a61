/*
 * Derives the texts a release is looked up and stored by: the platform keys, the filled manifest
 * URL, the folder prefix and the installer's file name. this_target takes system and processor
 * from constants fixed at compile time and the kind from its caller; the other functions work from
 * their arguments alone and share no state.
 */
#include "updater/target.h"

#include <fmt/format.h>

namespace murmo::updater {
namespace {

constexpr std::string_view kSystem = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "no release platform name for this processor"
#endif

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that itself contains `from` is not
    // expanded again. In "{{arch}}/{{arch}}" the first hit at 0 becomes "x86_64" and the search
    // goes on at 6. `from` must not be empty: it would match at every position and the loop would
    // not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

UpdateTarget this_target(std::optional<std::string_view> recorded_kind) {
    UpdateTarget target{std::string(kSystem), std::string(kArch), std::nullopt};
    if (recorded_kind) target.installer_kind = std::string(*recorded_kind);
    return target;
}

std::vector<std::string> platform_keys(const UpdateTarget& target) {
    std::vector<std::string> keys;
    const std::string plain = target.system + "-" + target.arch;
    // With the kind "deb" the list is "linux-x86_64-deb", "linux-x86_64"; without a kind only the
    // latter remains.
    if (target.installer_kind) keys.push_back(plain + "-" + *target.installer_kind);
    keys.push_back(plain);
    return keys;
}

std::string percent_encode_version(std::string_view version) {
    std::string encoded;
    for (const char c : version) {
        // A plain char may be signed, which would make bytes of 0x80 and above negative; the cast
        // keeps them at 128 to 255 for the range test and the hex digits.
        const auto byte = static_cast<unsigned char>(c);
        // "1.2.3+build.5" becomes "1.2.3%2Bbuild.5", since a bare "+" in a query is commonly read
        // as a blank.
        if (byte < 0x20 || byte >= 0x7F || c == '+') {
            encoded += fmt::format("%{:02X}", byte);
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

std::string fill_url_placeholders(std::string_view url, std::string_view current_version,
                                  const UpdateTarget& target) {
    const std::string version = percent_encode_version(current_version);
    const std::string kind = target.installer_kind.value_or(std::string(kUnknownInstallerKind));
    std::string filled(url);
    // The match is exact, and a placeholder with another name stays in the URL as written. Only
    // the version is percent-encoded; the other values go in unchanged.
    for (const auto& [open, close] : {std::pair{"%7B%7B", "%7D%7D"}, std::pair{"{{", "}}"}}) {
        // The braces are passed as arguments because "{{" inside a format string would be an
        // escape for a single brace.
        replace_all(filled, fmt::format("{}current_version{}", open, close), version);
        replace_all(filled, fmt::format("{}target{}", open, close), target.system);
        replace_all(filled, fmt::format("{}arch{}", open, close), target.arch);
        replace_all(filled, fmt::format("{}bundle_type{}", open, close), kind);
    }
    return filled;
}

std::string missing_platforms_text(const std::vector<std::string>& keys) {
    std::vector<std::string> quoted;
    quoted.reserve(keys.size());
    for (const std::string& key : keys) quoted.push_back("\"" + key + "\"");
    return fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object",
                       fmt::join(quoted, ", "));
}

std::string updater_folder_prefix(std::string_view product, std::string_view version) {
    return fmt::format("{}-{}-updater-", product, version);
}

std::string installer_file_name(std::string_view product, std::string_view version,
                                std::string_view extension) {
    return fmt::format("{}-{}-installer.{}", product, version, extension);
}

}  // namespace murmo::updater
