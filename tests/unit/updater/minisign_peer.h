#pragma once
// Test helper: Debian's minisign as the peer that makes keys and signs
// files, in a folder of its own that goes with the object.

#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "unit/scoped_env.h"

namespace murmo::testing {

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string to_base64(std::string_view bytes) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

class MinisignPeer {
  public:
    // A new key pair, made by `minisign -G -W` (no password).
    MinisignPeer() {
        run("minisign -G -W -p " + quoted(folder_.path / "key.pub") + " -s " +
            quoted(folder_.path / "key.sec"));
    }

    const std::filesystem::path& folder() const { return folder_.path; }

    // The public-key file as the updater setting holds it: Base64 of the file.
    std::string public_key_setting() const { return to_base64(read_whole(folder_.path / "key.pub")); }

    // Signs `file` and returns the signature file's content: hashed ("ED") by
    // default, legacy ("Ed") with `legacy`.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "") const {
        const std::filesystem::path signature = file.string() + ".minisig";
        std::string command = "minisign -S -W -s " + quoted(folder_.path / "key.sec") + " -m " +
                              quoted(file) + " -x " + quoted(signature);
        if (legacy) command += " -l";
        if (!trusted_comment.empty()) command += " -t " + quoted(trusted_comment);
        run(command);
        return read_whole(signature);
    }

    // minisign's own verdict on `file` with `signature`.
    bool verifies(const std::filesystem::path& file, const std::filesystem::path& signature) const {
        return std::system(("minisign -V -q -p " + quoted(folder_.path / "key.pub") + " -m " + quoted(file) +
                            " -x " + quoted(signature) + " >/dev/null 2>&1")
                               .c_str()) == 0;
    }

    static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

  private:
    static void run(const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
        if (status != 0) throw std::runtime_error("failed: " + command);
    }

    TempDir folder_;
};

}  // namespace murmo::testing
