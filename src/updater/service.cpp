/*
 * Turns the release settings into an UpdaterService and uses it to find out whether a newer
 * release exists and which installer entry fits this system. check_for_update walks the endpoints
 * through ask_endpoint, which fills the URL, fetches it and sorts the reply into a manifest, no
 * content or an error. The first reply that is not an error ends the walk, and decide then weighs
 * its manifest against the current version. The service is only read during a check, so nothing is
 * carried from one check to the next.
 */
#include "updater/service.h"

#include <algorithm>
#include <utility>

#include "base/version.h"
#include "logging/logging.h"
#include "shell/release_build.h"
#include "transcribe/http.h"
#include "updater/manifest.h"
#include "updater/url.h"

namespace murmo::updater {
namespace {

constexpr long kNoContent = 204;

// What one endpoint said: a manifest, no update (204), or a failure.
struct EndpointAnswer {
    // ask_endpoint sets this whenever no_content is false, which is why check_for_update may
    // dereference it after testing no_content alone.
    std::optional<ReleaseManifest> manifest;
    bool no_content = false;
};

Result<EndpointAnswer> ask_endpoint(const UpdaterService& service, const std::string& endpoint) {
    const std::string filled =
        fill_url_placeholders(endpoint, to_string(service.current_version), service.target);
    Result<UrlParts> url = parse_absolute_url(filled);
    if (!url) return Error{url.error()};
    LOG_DEBUG(kUpdaterServiceTarget, "checking for updates {}", url->text);

    std::string body;
    // The callback appends to `body` by reference, so `body` has to outlive the fetch.
    FetchRequest request{url->text, "application/json", service.manifest_limits,
                         [&](std::span<const uint8_t> piece) { body.append(piece.begin(), piece.end()); }};
    const FetchOutcome outcome = fetch(request);
    // Status 0 is handled before the status tests below, because those report fixed texts and
    // would lose the transfer's own failure text.
    if (outcome.status == 0) {
        const std::string failure = outcome.failure.value_or("");
        LOG_ERROR(kUpdaterServiceTarget, "failed to check for updates: {}", failure);
        return make_error(failure);
    }
    if (outcome.status == kNoContent) {
        LOG_DEBUG(kUpdaterServiceTarget, "update endpoint returned 204 No Content");
        return EndpointAnswer{std::nullopt, true};
    }
    if (!is_success_status(outcome.status)) {
        LOG_ERROR(kUpdaterServiceTarget, "update endpoint did not respond with a successful status code");
        return make_error(std::string(kNoValidRelease));
    }
    // A failure can stand beside a successful status, so it is tested before the body is parsed.
    if (outcome.failure) return make_error(*outcome.failure);

    Result<ManifestJson> json = parse_manifest_json(body);
    if (!json) return Error{json.error()};
    LOG_DEBUG(kUpdaterServiceTarget, "update response: {}", json->document.dump());
    Result<ReleaseManifest> manifest = read_release_manifest(*json);
    if (!manifest) {
        LOG_ERROR(kUpdaterServiceTarget, "failed to deserialize update response: {}", manifest.error());
        return Error{manifest.error()};
    }
    LOG_DEBUG(kUpdaterServiceTarget, "parsed release response {}", describe_manifest(*manifest));
    return EndpointAnswer{std::move(*manifest), false};
}

// The installer entry for this system, whether or not the release is newer.
Result<InstallerEntry> choose_entry(const ReleaseManifest& manifest, const UpdateTarget& target) {
    // Without a platforms table the manifest's own url and signature are the entry; both must be
    // set by then, as neither is tested here.
    if (!manifest.platforms) return InstallerEntry{*manifest.url, *manifest.signature};
    const std::vector<std::string> keys = platform_keys(target);
    // The first key found wins, so the order of platform_keys is the order of preference.
    for (const std::string& key : keys) {
        LOG_DEBUG(kUpdaterServiceTarget, "Searching for updater target '{}' in release data", key);
        const auto found = std::find_if(manifest.platforms->begin(), manifest.platforms->end(),
                                        [&](const auto& entry) { return entry.first == key; });
        if (found != manifest.platforms->end()) return found->second;
    }
    return make_error(missing_platforms_text(keys));
}

Result<std::optional<UpdateFound>> decide(const UpdaterService& service, const ReleaseManifest& manifest) {
    const bool newer = std::is_gt(compare_versions(manifest.version, service.current_version));
    Result<InstallerEntry> entry = choose_entry(manifest, service.target);
    // This return has to stay ahead of the `newer` test: swapped, a manifest lacking this system
    // would pass for "no update".
    if (!entry) return Error{entry.error()};
    // An equal or older release is a success holding an empty optional. On 1.2.3, a manifest of
    // 1.2.3-beta.1 ranks lower and is not offered, while 1.2.3+build.5 ranks higher and is.
    if (!newer) return std::optional<UpdateFound>();
    return std::optional<UpdateFound>(UpdateFound{to_string(manifest.version), manifest.notes,
                                                  manifest.pub_date, std::move(entry->url),
                                                  std::move(entry->signature)});
}

}  // namespace

Result<UpdaterService> build_updater(const shell::UpdaterSettings& settings, std::string_view current_version,
                                     const UpdateTarget& target) {
    if (settings.endpoints.empty()) return make_error(std::string(kNoEndpoints));
    // Parsed while building, so a malformed current version fails here, before a request is made.
    Result<SemVer> version = parse_semver(current_version);
    if (!version) return Error{version.error()};
    UpdaterService service;
    service.endpoints = settings.endpoints;
    service.pubkey = settings.pubkey;
    service.current_version = std::move(*version);
    service.target = target;
    service.manifest_limits = limits_for_body_of(kMaxManifestBytes);
    service.download_limits = limits_for_body_of(kMaxInstallerBytes);
    return service;
}

Result<UpdaterService> build_updater_of_this_build() {
    // `build` ends with this function; the service keeps its own copies of the endpoints and the
    // key.
    const shell::ReleaseBuild build = shell::release_build();
    return build_updater(build.updater, kAppVersion, this_target(build.installer_kind));
}

Result<std::optional<UpdateFound>> check_for_update(const UpdaterService& service) {
    // This initial error is what a service with an empty endpoint list returns. Otherwise each
    // failure overwrites the one before, and the last endpoint's text is reported.
    Result<EndpointAnswer> answer = make_error(std::string(kNoEndpoints));
    for (const std::string& endpoint : service.endpoints) {
        answer = ask_endpoint(service, endpoint);
        // A 204 counts as an answer too, so later endpoints are not asked after it.
        if (answer) break;
    }
    if (!answer) return Error{answer.error()};
    if (answer->no_content) return std::optional<UpdateFound>();
    return decide(service, *answer->manifest);
}

}  // namespace murmo::updater
