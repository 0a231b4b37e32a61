// Any answer body given to the manifest reader gives a manifest or one error
// text, never a crash; the debug line's printing of what parsed stays
// bounded; an accepted version survives being printed and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    murmo::Result<murmo::updater::ManifestJson> json = murmo::updater::parse_manifest_json(body);
    if (!json) {
        if (json.error() != murmo::updater::kBodyNotJson) std::abort();
        return 0;
    }
    (void)json->document.dump();
    murmo::Result<murmo::updater::ReleaseManifest> manifest = murmo::updater::read_release_manifest(*json);
    if (!manifest) {
        if (manifest.error().empty()) std::abort();
        return 0;
    }
    (void)murmo::updater::describe_manifest(*manifest);
    const std::string printed = murmo::updater::to_string(manifest->version);
    murmo::Result<murmo::updater::SemVer> again = murmo::updater::parse_semver(printed);
    if (!again || murmo::updater::compare_versions(*again, manifest->version) != 0 ||
        murmo::updater::to_string(*again) != printed) {
        std::abort();
    }
    if (!manifest->platforms && (!manifest->url || !manifest->signature)) std::abort();
    return 0;
}
