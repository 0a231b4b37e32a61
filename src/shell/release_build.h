#pragma once
// What the build fixed about this binary's releases: where updates are
// announced, the key that signs them, and the kind of package the binary
// was built into. Each kind of binary links its own definition (the program
// of a build tree, the one inside the Debian package, the test build), so
// none of it can be changed at run time.

#include <optional>
#include <string>

#include "shell/context.h"

namespace murmo::shell {

struct ReleaseBuild {
    UpdaterSettings updater;  // one manifest URL and the minisign public key
    // "deb" only in the binary built into the Debian package.
    std::optional<std::string> installer_kind;
    // Where the installer helper lives; empty: beside the running executable.
    std::string installer_helper;
};

ReleaseBuild release_build();

}  // namespace murmo::shell
