#pragma once
// The updater service: built from the release settings, it asks the release
// server whether a newer Murmo exists and picks the installer for this
// system. Its log lines use its own target and its texts are English, as
// they reach the pages unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/context.h"
#include "updater/fetch.h"
#include "updater/semver.h"
#include "updater/target.h"

namespace murmo::updater {

inline constexpr std::string_view kUpdaterServiceTarget = "murmo_updater";
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

struct UpdaterService {
    std::vector<std::string> endpoints;
    std::string pubkey;
    SemVer current_version;
    UpdateTarget target;
    FetchLimits manifest_limits;
    FetchLimits download_limits;
};

// A newer release, with the installer entry chosen for this system.
struct UpdateFound {
    std::string version;  // re-printed in normal form: a leading "v" is gone
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
};

// Fails with kNoEndpoints when the settings name no manifest URL.
Result<UpdaterService> build_updater(const shell::UpdaterSettings& settings, std::string_view current_version,
                                     const UpdateTarget& target);

// The service of this binary: the settings and kind its build fixed.
Result<UpdaterService> build_updater_of_this_build();

// One exchange with the release server per endpoint, in order, until one
// answers 204 or with a manifest: a newer release (found), none (the server
// answered 204 or the version is not newer), or the failure's text. A
// manifest without an installer for this system fails even when it is not
// newer.
Result<std::optional<UpdateFound>> check_for_update(const UpdaterService& service);

}  // namespace murmo::updater
