// The release settings of the test build: the manifest URL and the public
// key come from the test's environment (a release server on a loopback port
// and a key made for the test), the built-in ones otherwise. Only the test
// build links this; the program users run has no such way in.
#include "shell/release_build.h"

#include <cstdlib>

namespace murmo::shell {
namespace {

constexpr const char* kManifestUrlVariable = "MURMO_TEST_RELEASE_MANIFEST_URL";
constexpr const char* kPublicKeyVariable = "MURMO_TEST_UPDATER_PUBKEY";

std::string from_environment(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built_in;
}

}  // namespace

ReleaseBuild release_build() {
    ReleaseBuild build;
    build.updater.endpoints = {from_environment(kManifestUrlVariable, MURMO_RELEASE_MANIFEST_URL)};
    build.updater.pubkey = from_environment(kPublicKeyVariable, MURMO_UPDATER_PUBKEY);
    return build;
}

}  // namespace murmo::shell
