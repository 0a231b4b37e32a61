// The Debian package that `make package` builds: its fields and files, its
// desktop entry and icons, and its own program, which records the kind
// "deb". That program checks the release host it was built with; here the
// host is played, over TLS, by tests/integration/release_proxy.py reached as
// the system's proxy, and the test's certificate authority is trusted only
// inside a mount namespace of the program's own.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "integration/harness.h"
#include "platform/linux/png_codec.h"

// After gtest and the harness.
#include "integration/xlib.h"

namespace murmo::test {
namespace {

using json = nlohmann::json;

// These tests judge the built package from outside. One fixture finds the .deb beside the murmo
// binary, and its test reads fields and files through dpkg-deb without unpacking anything. A
// second fixture unpacks the package into a temporary home, where the desktop entry and icons are
// read and the program is started. The last test needs its steps in order: certificates, manifest,
// proxy and its port, then the program. Its evidence comes from the program's log, its window's
// icon property and the JSON lines the proxy prints.
constexpr std::string_view kManifestUrl = MURMO_RELEASE_MANIFEST_URL;
constexpr std::string_view kSystemCertificates = "/etc/ssl/certs/ca-certificates.crt";
constexpr Millis kBootCheckTimeout{40000};

// Gives an empty path when nothing matches, which SetUp turns into a failure. The version is part
// of the prefix, so it has to change together with the Version field and the user agent expected
// below.
fs::path find_package() {
    for (const auto& entry : fs::directory_iterator(murmo_binary().parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("murmo_0.1.16_") && name.ends_with(".deb")) return entry.path();
    }
    return {};
}

std::map<std::string, std::string> control_fields(const fs::path& package) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(run({"dpkg-deb", "-f", package.string()}).output);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(" ")) {
            // A folded line belongs to the field before it and keeps its leading space, so a
            // description reads "first\n second". FieldsAndFiles relies on that when it looks for
            // "\n " after the summary.
            fields[last] += "\n" + line;
            continue;
        }
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        last = line.substr(0, colon);
        // The value starts after the colon and the space: in "Version: 0.1.16" the colon is at 7
        // and the value begins at 9.
        fields[last] = line.substr(colon + 2);
    }
    return fields;
}

// Path to permissions, for every file the package holds.
std::map<std::string, std::string> contents(const fs::path& package) {
    std::map<std::string, std::string> files;
    std::istringstream lines(run({"dpkg-deb", "-c", package.string()}).output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string permissions, owner, size, date, time, path;
        // The words are split at white space, so the path is whatever stands sixth, up to its
        // first space.
        words >> permissions >> owner >> size >> date >> time >> path;
        if (!permissions.starts_with("d")) files[path] = permissions + " " + owner;
    }
    return files;
}

// The first 32 × 32 image of _NET_WM_ICON, as straight RGBA bytes.
std::vector<uint8_t> window_icon_rgba(Display* display, XWindow window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<uint8_t> rgba;
    // The length is counted in 32-bit units, so 1 << 20 allows 4 MiB. One 32 × 32 image takes two
    // header items and 1024 pixels, hence at least 1026 items.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", 0), 0, 1L << 20, 0,
                           AnyPropertyType, &type, &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32 && count >= 2 + 32 * 32) {
        // For format 32 Xlib hands back an array of unsigned long, even where a long has 64 bits,
        // so the items cannot be read as uint32_t.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            const unsigned long width = longs[at], height = longs[at + 1];
            if (width == 32 && height == 32) {
                for (unsigned long i = 0; i < 32 * 32; ++i) {
                    const unsigned long argb = longs[at + 2 + i];
                    // Each pixel is packed as ARGB, and the casts keep the low byte of each shift:
                    // 0x80112233 becomes 11 22 33 80, the order decode_png's pixels are compared
                    // in.
                    rgba.insert(rgba.end(),
                                {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                                 static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 24)});
                }
                break;
            }
            // Skips the two header items and the pixels. After a 16 × 16 image at 0, the next
            // header is at 258.
            at += 2 + width * height;
        }
    }
    // A property that failed the checks above can still have returned a buffer, so it is freed on
    // that path too.
    if (data != nullptr) XFree(data);
    return rgba;
}

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        package_ = find_package();
        // A fatal failure in SetUp keeps gtest from running the test body with an empty path.
        ASSERT_FALSE(package_.empty()) << "no murmo_0.1.16_*.deb beside " << murmo_binary();
    }

    fs::path package_;
};

TEST_F(PackageTest, FieldsAndFiles) {
    const auto fields = control_fields(package_);
    EXPECT_EQ(fields.at("Package"), "murmo");
    EXPECT_EQ(fields.at("Version"), "0.1.16");
    // Five characters drop the newline from output such as "amd64\n".
    EXPECT_EQ(fields.at("Architecture"), run({"dpkg", "--print-architecture"}).output.substr(0, 5));
    EXPECT_EQ(fields.at("Recommends"), "pkexec");
    EXPECT_TRUE(fields.at("Description").starts_with("Murmo — App Desktop de Ditado por Voz\n "));
    // What the programs link against, as dpkg-shlibdeps found it.
    for (const char* library : {"libc6 (>= ", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23",
                                "libpulse0", "libstdc++6"}) {
        EXPECT_NE(fields.at("Depends").find(library), std::string::npos)
            << library << " in " << fields.at("Depends");
    }
    // The whole maps are compared, so an extra file, a missing one, or a changed mode or owner
    // fails the test.
    EXPECT_EQ(contents(package_),
              (std::map<std::string, std::string>{
                  {"./usr/bin/murmo", "-rwxr-xr-x root/root"},
                  {"./usr/libexec/murmo/murmo-update", "-rwxr-xr-x root/root"},
                  {"./usr/share/applications/murmo.desktop", "-rw-r--r-- root/root"},
                  {"./usr/share/icons/hicolor/32x32/apps/murmo.png", "-rw-r--r-- root/root"},
                  {"./usr/share/icons/hicolor/128x128/apps/murmo.png", "-rw-r--r-- root/root"},
                  {"./usr/share/icons/hicolor/256x256/apps/murmo.png", "-rw-r--r-- root/root"},
              }));
}

class ExtractedPackageTest : public PackageTest {
  protected:
    void SetUp() override {
        PackageTest::SetUp();
        root_ = home_.root / "root";
        // This only unpacks the files: nothing is installed or registered on the system, and no
        // maintainer script runs.
        ASSERT_EQ(run({"dpkg-deb", "-x", package_.string(), root_.string()}).exit_code, 0);
    }

    fs::path icon(int side) const {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        return root_ / "usr/share/icons/hicolor" / size / "apps/murmo.png";
    }

    TestHome home_;
    // Members are destroyed in reverse order, so the guard goes before the home its processes were
    // launched with.
    ProcessGuard guard_;
    fs::path root_;
};

TEST_F(ExtractedPackageTest, TheDesktopEntryIsValidAndItsIconsAreTheWindowsIconDrawnLarger) {
    const fs::path entry = root_ / "usr/share/applications/murmo.desktop";
    const Ran validated = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(validated.exit_code, 0) << validated.output;
    // The validator can print a remark and still exit with 0, so silence is checked separately.
    EXPECT_EQ(validated.output, "");
    const std::string text = read_file(entry);
    // The newline at the end pins the whole value: "Exec=murmo --x" would not match.
    for (const char* line : {"Exec=murmo\n", "Icon=murmo\n", "Name=Murmo\n", "Type=Application\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    for (const int side : {32, 128, 256}) {
        Result<ClipboardImage> image = decode_png(read_file(icon(side)));
        ASSERT_TRUE(image) << side;
        EXPECT_EQ(image->width, static_cast<uint32_t>(side));
        EXPECT_EQ(image->height, static_cast<uint32_t>(side));
        const auto alpha = [&](uint32_t x, uint32_t y) {
            // Rows of four-byte pixels, alpha last: at side 32 the middle (16, 16) is byte (16 *
            // 32 + 16) * 4 + 3 = 2115.
            return image->rgba[(y * image->width + x) * 4 + 3];
        };
        EXPECT_EQ(alpha(side / 2, side / 2), 255) << side;  // an orb, opaque in the middle
        EXPECT_EQ(alpha(0, 0), 0) << side;                  // and round
        EXPECT_EQ(alpha(side - 1, side - 1), 0) << side;
    }
}

TEST_F(ExtractedPackageTest, ItsProgramStartsAndLooksForItsOwnKindFirst) {
    const std::smatch parts = [] {
        std::smatch match;
        // The match holds iterators into this string, so it is static to outlive the lambda; parts
        // would dangle otherwise.
        static const std::string url(kManifestUrl);
        // The whole URL must match, giving three parts: all of it, the host and the path. A URL
        // with an explicit port does not match, and parts is then empty.
        std::regex_match(url, match, std::regex("https://([^/:]+)(/.*)"));
        return match;
    }();
    ASSERT_EQ(parts.size(), 3U) << "the build's manifest URL is no https URL: " << kManifestUrl;
    const std::string host = parts[1];
    const std::string path = parts[2];
    const fs::path certs = home_.root / "certs";
    fs::create_directories(certs);
    const auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        ASSERT_EQ(run(args).exit_code, 0) << args[1];
    };
    // The test's own authority and a certificate from it for the release host.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=Murmo test authority", "-keyout", (certs / "ca.key").string(), "-out",
             (certs / "ca.pem").string()});
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host, "-keyout",
             (certs / "server.key").string(), "-out", (certs / "server.csr").string()});
    // The release host goes into subjectAltName, where TLS clients look for the name. The signing
    // step below takes it from this file, so the file must exist first.
    write_file(certs / "names", "subjectAltName=DNS:" + host + "\n");
    openssl({"x509", "-req", "-in", (certs / "server.csr").string(), "-CA", (certs / "ca.pem").string(),
             "-CAkey", (certs / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
             (certs / "names").string(), "-out", (certs / "server.pem").string()});
    // One version above the package's own, so an update is on offer. Only the plain platform key
    // is present, with no "linux-x86_64-deb", so the program must fall back from its kind's key to
    // this one.
    const json manifest = {
        {"version", "0.1.17"},
        {"platforms", {{"linux-x86_64", {{"url", "https://" + host + "/m.deb"}, {"signature", "s"}}}}}};
    write_file(certs / "latest.json", manifest.dump());

    Process& proxy =
        guard_.add(launch(home_, {}, "/usr/bin/python3",
                          {(source_dir() / "tests/integration/release_proxy.py").string(), "--cert",
                           (certs / "server.pem").string(), "--key", (certs / "server.key").string(),
                           "--body", (certs / "latest.json").string()}));
    int port = 0;
    // The proxy announces its port in a JSON line on its output; 0 stands for not announced yet.
    ASSERT_TRUE(wait_until([&] {
        for (const json& line : read_json_lines(proxy.stdout_path)) {
            if (line.contains("port")) port = line["port"];
        }
        return port != 0;
    }));
    // Tried on its own first, so a machine that forbids mount namespaces is told apart from a
    // program that fails to start.
    ASSERT_EQ(run({"unshare", "--mount", "true"}).exit_code, 0) << "no mount namespace for the program";

    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);
    // An inherited no_proxy could lead the request around the proxy, so both spellings are
    // covered. The updater logs at debug level for the records looked up below.
    const std::vector<EnvChange> environment = {{"https_proxy", proxy_url},
                                                {"HTTPS_PROXY", proxy_url},
                                                {"no_proxy", std::nullopt},
                                                {"NO_PROXY", std::nullopt},
                                                {"MURMO_LOG", "info,murmo_updater=debug"}};
    // The authority is trusted only in the program's own view of the files.
    Process& murmo = guard_.add(launch(
        home_, environment, "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$2\"",
         (certs / "ca.pem").string(), std::string(kSystemCertificates), (root_ / "usr/bin/murmo").string()}));
    ASSERT_TRUE(wait_for_log(home_.log_path(), kStarted)) << read_file(murmo.stderr_path);

    // Its window carries the icon the package's 32 px file holds.
    const DisplayPtr display = open_display();
    ASSERT_TRUE(display);
    // unshare and the shell's exec replace the process in place, so the launched pid is the
    // program's own and its window can be found by it.
    const auto main = wait_for_window(display.get(), murmo.pid, kMainTitle);
    ASSERT_TRUE(main);
    Result<ClipboardImage> icon_file = decode_png(read_file(icon(32)));
    ASSERT_TRUE(icon_file);
    // An icon that was not found gives an empty vector and fails here as well. Comparing inside
    // EXPECT_TRUE keeps 4096 bytes out of the failure message.
    EXPECT_TRUE(window_icon_rgba(display.get(), *main) == icon_file->rgba);

    // The start-up check: the kind's key first, then the plain one.
    ASSERT_TRUE(wait_for_log(home_.log_path(), "update: versão 0.1.17 disponível", kBootCheckTimeout))
        << read_file(home_.log_path());
    const auto records = read_log(home_.log_path());
    const auto checking = find_record(records, "checking for updates " + std::string(kManifestUrl));
    ASSERT_TRUE(checking);
    const auto kind_key =
        find_record(records, "Searching for updater target 'linux-x86_64-deb' in release data");
    const auto plain_key =
        find_record(records, "Searching for updater target 'linux-x86_64' in release data");
    ASSERT_TRUE(kind_key && plain_key);
    // These are positions in the log, so a smaller one was written earlier.
    EXPECT_LT(*checking, *kind_key);
    EXPECT_LT(*kind_key, *plain_key);

    const std::vector<json> served = read_json_lines(proxy.stdout_path);
    // The first line is the port announcement, so two lines mean exactly one request: the manifest
    // was fetched and the package it names was not.
    ASSERT_EQ(served.size(), 2U);
    // The manifest URL has no port, so the connection goes to https's default, 443.
    EXPECT_EQ(served[1]["host"], host + ":443");
    EXPECT_EQ(served[1]["request"], "GET " + path + " HTTP/1.1");
    EXPECT_EQ(served[1]["user_agent"], "murmo-updater/0.1.16");
}

}  // namespace
}  // namespace murmo::test
