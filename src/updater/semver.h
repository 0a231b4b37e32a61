#pragma once
// Release versions as Semantic Versioning 2.0.0 writes them, and the order
// in which the update check compares them.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmo::updater {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // identifiers, without the "-"
    std::vector<std::string> build;        // identifiers, without the "+"
};

// The whole text must be one version: no blanks, no leading "v", no leading
// zeros in the three numbers or in numeric pre-release identifiers, numbers
// within 64 bits. The error says what is wrong, in English like every text
// of the updater service.
Result<SemVer> parse_semver(std::string_view text);

// The normal form: "1.2.3", "1.2.3-beta.1+build.5".
std::string to_string(const SemVer& version);

// Major, minor and patch by value; a pre-release ranks below the same
// version without one; pre-releases and then build metadata compare
// identifier by identifier (numeric ones by value and below alphanumeric
// ones, alphanumeric ones by their bytes, a list that begins a longer one
// ranks lower). No build metadata ranks below any. Equal only when the
// texts are equal.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace murmo::updater
