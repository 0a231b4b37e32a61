#pragma once
// The release manifest: the small JSON document the release server answers
// with, read strictly. Its texts are the updater service's own, in English.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "transcribe/http.h"
#include "updater/semver.h"

namespace murmo::updater {

// The HTTP client's text for an answer body that is no JSON text.
inline constexpr std::string_view kBodyNotJson = kUndecodableBodyText;

struct InstallerEntry {
    std::string url;        // an absolute URL
    std::string signature;  // Base64 of the minisign signature file
};

struct ReleaseManifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // an RFC 3339 date and time, kept as written
    // In the manifest's order; none when the manifest had no "platforms".
    std::optional<std::vector<std::pair<std::string, InstallerEntry>>> platforms;
    // The top-level "url" and "signature", each when given.
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// A member that an object of the answer names more than once, with the
// names of the objects around it from the top ("platforms", a key, …).
struct RepeatedMember {
    std::vector<std::string> path;
    std::string name;
};

// An answer body read as JSON, with its members in the order written.
struct ManifestJson {
    nlohmann::ordered_json document;
    std::vector<RepeatedMember> repeated;  // a value given twice keeps the last one in `document`
};

// Fails with kBodyNotJson for anything but one JSON text (a byte-order mark,
// a NUL byte, bytes that are not UTF-8 or nesting deeper than any manifest
// needs included).
Result<ManifestJson> parse_manifest_json(std::string_view body);

// Reads the document as a release manifest. The texts: "missing field
// `{}`", "duplicate field `{}`", "invalid type: {found}, expected {what}",
// the version parser's and the URL parser's messages, and, without
// "platforms", "the `url` field was not set on the updater response" or
// "the `signature` field was not set on the updater response".
Result<ReleaseManifest> read_release_manifest(const ManifestJson& json);

// Whether `text` is an RFC 3339 date and time with an offset
// ("2026-01-31T12:00:00Z", "2026-01-31t12:00:00.5+02:00").
bool is_rfc3339_date_time(std::string_view text);

// A short description of the manifest for the service's debug line.
std::string describe_manifest(const ReleaseManifest& manifest);

}  // namespace murmo::updater
