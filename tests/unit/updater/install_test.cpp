// Download, signature check and storing of an installer, against the fake
// backend's release storage and Debian's minisign as the signer.
#include "updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <regex>

#include "fake_backend/fake_backend.h"
#include "unit/scoped_env.h"
#include "unit/updater/minisign_peer.h"
#include "updater/installer_file.h"
#include "updater/linux_profile.h"
#include "updater/minisign.h"

namespace murmo::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeBackend;
using testing::MinisignPeer;
using testing::read_whole;
using testing::TempDir;
using testing::to_base64;
using testing::write_whole;

// Used twice: update_of builds download URLs from it, and the overrides in
// BrokenDownloadsAndUnwritableFolders are keyed by "GET " plus this path. Both have to name the
// same path, or an override would not answer the request it is meant for.
constexpr std::string_view kReleases = "/storage/v1/object/public/releases/";

// Starts with the ar magic and a well-formed `debian-binary` member, then fills up with noise, so
// it passes as a package by its first bytes only; nothing could install it. A size below the
// length of that header still gives the whole header, since the loop only appends.
std::string a_debian_package(size_t size) {
    std::string bytes = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
    // A fixed seed gives the same bytes in each run and for each call of the same size.
    std::mt19937 random(3);
    while (bytes.size() < size) bytes.push_back(static_cast<char>(random()));
    return bytes;
}

// Looks one level deep only and throws if the folder is missing, so it is called on folders that
// exist. The order of the entries is unspecified; the tests look only at how many there are.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    return entries;
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The peer's folder doubles as the release storage: whatever a test writes there, even
        // after this call, can be downloaded under kReleases.
        backend_.configure({{"releases_dir", peer_.folder().string()}});
        write_whole(peer_.folder() / "good.deb", a_debian_package(300'000));
        // Two layers, as in a manifest: sign() returns the text of the signature file and Base64
        // wraps it. sign() also leaves good.deb.minisig beside the package, which a later test
        // reads for its unwrapped form.
        signature_ = to_base64(peer_.sign(peer_.folder() / "good.deb"));
        shell::UpdaterSettings settings;
        // No update check runs here. The tests make their own UpdateFound, so the endpoint only
        // has to be there for the updater to be built.
        settings.endpoints = {backend_.url("/unused")};
        // The key has to come from the same peer that signs good.deb, or each good case would end
        // in kDifferentKey.
        settings.pubkey = peer_.public_key_setting();
        service_ = std::move(*build_updater(settings, "0.1.16", this_target("deb")));
        service_.download_limits.low_speed_window = std::chrono::seconds(1);
    }

    // The version given here comes back in the names of the stored folder and package, which the
    // tests compare literally. The file need not exist, which is how the 404 case is made.
    UpdateFound update_of(std::string_view file, std::string signature) const {
        return UpdateFound{"0.1.17", std::nullopt, std::nullopt,
                           backend_.url(std::string(kReleases) + std::string(file)), std::move(signature)};
    }

    // The whole way from the download to the file on disk.
    Result<fs::path> install_into(const fs::path& temp_folder, const UpdateFound& update,
                                  int* completions = nullptr) {
        // The callback adds to the caller's counter and does not reset it, so one counter can span
        // several downloads. With the default null pointer nothing is counted.
        Result<DownloadBuffer> downloaded = download_installer(service_, update, [&] {
            if (completions) ++*completions;
        });
        // A failed download ends here, before temp_folder is handed to anyone. The counter thus
        // tells the two halves apart: 0 means the download was refused, 1 means it finished and a
        // later step refused.
        if (!downloaded) return Error{downloaded.error()};
        return verify_and_store_installer(service_, update, *downloaded, temp_folder);
    }

    // Declared before the backend, so it is destroyed after it: the folder that the backend serves
    // from outlives the backend.
    MinisignPeer peer_;
    FakeBackend backend_;
    UpdaterService service_;
    std::string signature_;
    TempDir temp_;
};

TEST_F(InstallTest, AVerifiedPackageIsWrittenWhereOnlyThisUserReachesIt) {
    int completions = 0;
    Result<fs::path> package = install_into(temp_.path, update_of("good.deb", signature_), &completions);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(completions, 1);

    const fs::path folder = package->parent_path();
    EXPECT_EQ(folder.parent_path(), temp_.path);
    // regex_match has to match the whole name, so exactly six letters or digits follow "updater-".
    // The dots of the version are escaped to stand for themselves.
    EXPECT_TRUE(
        std::regex_match(folder.filename().string(), std::regex("Murmo-0\\.1\\.17-updater-[A-Za-z0-9]{6}")))
        << folder;
    EXPECT_EQ(package->filename(), "Murmo-0.1.17-installer.deb");
    struct stat folder_info {};
    struct stat file_info {};
    // lstat does not follow links, so a symbolic link in place of the folder or the file would
    // fail the type checks below.
    ASSERT_EQ(lstat(folder.c_str(), &folder_info), 0);
    ASSERT_EQ(lstat(package->c_str(), &file_info), 0);
    EXPECT_TRUE(S_ISDIR(folder_info.st_mode));
    // The mask 07777 keeps the set-id and sticky bits along with the permissions, so an exact 0700
    // also says that none of those is set.
    EXPECT_EQ(folder_info.st_mode & 07777, 0700U);
    EXPECT_TRUE(S_ISREG(file_info.st_mode));
    EXPECT_EQ(file_info.st_mode & 07777, 0600U);
    EXPECT_EQ(read_whole(*package), read_whole(peer_.folder() / "good.deb"));
    // The package is alone in its folder: no signature and no half-written file stays beside it.
    EXPECT_EQ(entries_of(folder).size(), 1U);

    // A second installation gets a folder of its own.
    Result<fs::path> again = install_into(temp_.path, update_of("good.deb", signature_));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->parent_path(), folder);

    const json requests = backend_.requests();
    ASSERT_FALSE(requests.empty());
    bool accept_seen = false;
    // The last recorded request is the download of the second installation.
    for (const auto& header : requests.back()["headers"]) {
        if (header[0] == "Accept") accept_seen = header[1] == "application/octet-stream";
    }
    EXPECT_TRUE(accept_seen);
}

TEST_F(InstallTest, NothingReachesTheDiskUnlessItVerifies) {
    std::string tampered = read_whole(peer_.folder() / "good.deb");
    // Flips one bit at offset 150,000, far behind the header. Length and magic stay as they were,
    // so only the signature can tell the difference.
    tampered[tampered.size() / 2] ^= 0x20;
    write_whole(peer_.folder() / "tampered.deb", tampered);
    // A second key pair signs the very same bytes, so the key is the only thing wrong in that
    // case.
    MinisignPeer other;
    write_whole(other.folder() / "other.deb", read_whole(peer_.folder() / "good.deb"));
    const std::string other_signature = to_base64(other.sign(other.folder() / "other.deb"));
    write_whole(peer_.folder() / "page.html", "<!doctype html><h1>Murmo</h1>");
    // Properly signed but beginning with the ZIP magic, so it gets past the signature and is
    // refused for its kind. Together with page.html this pins the order: signature first, kind
    // second.
    write_whole(peer_.folder() / "archive.zip", std::string("PK\x03\x04", 4) + std::string(1000, 'z'));
    const std::string zip_signature = to_base64(peer_.sign(peer_.folder() / "archive.zip"));
    // Without the Base64 wrapping the text begins "untrusted comment:". The nine letters at
    // offsets 0 to 8 are valid Base64 symbols; the space, character 32, at offset 9 is the first
    // that is not.
    const std::string raw_signature = read_whole(peer_.folder() / "good.deb.minisig");

    struct Case {
        UpdateFound update;
        std::string error;
        int completions;
    };
    const Case cases[] = {
        {update_of("missing.deb", signature_), "`Download request failed with status: 404 Not Found`", 0},
        {update_of("tampered.deb", signature_), std::string(kVerificationFailed), 1},
        {update_of("good.deb", other_signature), std::string(kDifferentKey), 1},
        // A page in place of the package fails the signature, not the kind.
        {update_of("page.html", signature_), std::string(kVerificationFailed), 1},
        {update_of("archive.zip", zip_signature), std::string(kInvalidInstallerFormat), 1},
        {update_of("good.deb", raw_signature), "Invalid symbol 32, offset 9.", 1},
    };
    for (const Case& c : cases) {
        int completions = 0;
        Result<fs::path> package = install_into(temp_.path, c.update, &completions);
        ASSERT_FALSE(package) << c.update.url;
        EXPECT_EQ(package.error(), c.error) << c.update.url;
        EXPECT_EQ(completions, c.completions) << c.update.url;
        // The cases share one temporary folder, so it is checked after each: a refusal may not
        // leave even an empty folder, and a leftover is reported with the URL of its case.
        EXPECT_TRUE(entries_of(temp_.path).empty()) << c.update.url;
    }
}

TEST_F(InstallTest, BrokenDownloadsAndUnwritableFolders) {
    // The last step of this test downloads good.deb from the storage, so these overrides have to
    // leave the releases_dir of SetUp in force. For huge.deb one byte is sent but 1 << 30 are
    // announced, so the announced length alone must lead to the refusal. For slow.deb, 1,048,576
    // bytes in pieces of 4096 make 256 pieces, about 25 seconds at one per 100 ms.
    backend_.configure({{"overrides",
                         {{"GET " + std::string(kReleases) + "cut.deb",
                           {{"status", 200}, {"raw_body", "!<arch>\ndebian-binary"}, {"drop", "mid_body"}}},
                          {"GET " + std::string(kReleases) + "huge.deb",
                           {{"status", 200}, {"raw_body", "x"}, {"content_length", 1LL << 30}}},
                          // Above the low-speed limit, but slower in all than the total time-out.
                          {"GET " + std::string(kReleases) + "slow.deb",
                           {{"status", 200},
                            {"raw_body_base64", to_base64(a_debian_package(1 << 20))},
                            {"trickle", {{"bytes", 4096}, {"every_ms", 100}}}}}}}});
    // Far below the 25 seconds that slow.deb needs. It holds for the other downloads of this test
    // too.
    service_.download_limits.total_timeout = std::chrono::seconds(2);
    int completions = 0;
    Result<fs::path> package = install_into(temp_.path, update_of("cut.deb", signature_), &completions);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "request or response body error");
    package = install_into(temp_.path, update_of("huge.deb", signature_), &completions);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "response body larger than the limit of 268435456 bytes");
    package = install_into(temp_.path, update_of("slow.deb", signature_), &completions);
    ASSERT_FALSE(package);
    // Running out of time reads the same as a body cut short; the text does not tell them apart.
    EXPECT_EQ(package.error(), "request or response body error");
    EXPECT_EQ(completions, 0);

    package = install_into(temp_.path / "gone", update_of("good.deb", signature_));
    // Download and signature are good here, so the error comes from storing. The missing parent
    // folder is not created on the way, as the empty temp_ shows below.
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "No such file or directory");
    EXPECT_TRUE(entries_of(temp_.path).empty());
}

// Without pkexec the hand-over would end Murmo for nothing: it refuses first,
// before the shell is touched.
TEST(HandOver, NeedsPkexec) {
    TempDir empty;
    // With an empty folder as the whole PATH, no program can be found. The package named below
    // does not exist either, yet the error is about the consent program, so that check comes
    // first.
    testing::ScopedEnv path("PATH", empty.path);
    Result<void> handed = hand_over(empty.path / "Murmo-0.1.17-installer.deb");
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), kNoConsentProgram);
}

// The package's folder goes once nobody will install the package, and
// nothing else does: a file beside it, or a package in a folder of another
// name, stays.
TEST(InstallerFile, RemovesOnlyWhatWasWritten) {
    TempDir temp;
    // No bytes are needed: removal is decided by names and by what else lies in the folder.
    const std::span<const uint8_t> bytes;
    Result<fs::path> alone =
        write_installer_file(temp.path, "Murmo-0.1.17-updater-", "Murmo-0.1.17-installer.deb", bytes);
    Result<fs::path> with_company =
        write_installer_file(temp.path, "Murmo-0.1.17-updater-", "Murmo-0.1.17-installer.deb", bytes);
    ASSERT_TRUE(alone && with_company);
    // Company in the folder: the package itself still goes, but the folder has to stay for this
    // file.
    write_whole(with_company->parent_path() / "notes.txt", "stays");
    // The same file name as a real package, in a folder whose name does not fit. The folder's name
    // decides, so nothing is removed.
    const fs::path elsewhere = temp.path / "Downloads" / "Murmo-0.1.17-installer.deb";
    fs::create_directories(elsewhere.parent_path());
    write_whole(elsewhere, "!<arch>\n");

    remove_installer_package(*alone);
    remove_installer_package(*with_company);
    remove_installer_package(elsewhere);
    EXPECT_FALSE(fs::exists(alone->parent_path()));
    EXPECT_FALSE(fs::exists(*with_company));
    EXPECT_TRUE(fs::exists(with_company->parent_path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(elsewhere));

    // The version may itself contain hyphens, as in "0.1.17-rc.1", so a name cannot simply be
    // split at its first ones.
    for (const std::string_view name : {"Murmo-0.1.17-updater-Ab3dE9", "Murmo-0.1.17-rc.1-updater-000000"}) {
        EXPECT_TRUE(is_installer_folder_name(name)) << name;
    }
    // In turn: a foreign name, no suffix, five characters, a dot within the suffix, no "Murmo-"
    // and version in front, and seven characters.
    for (const std::string_view name :
         {"Downloads", "Murmo-0.1.17-updater-", "Murmo-0.1.17-updater-Ab3dE", "Murmo-0.1.17-updater-Ab3d.9",
          "-updater-Ab3dE9", "Murmo-0.1.17-updater-Ab3dE9x"}) {
        EXPECT_FALSE(is_installer_folder_name(name)) << name;
    }
}

TEST(InstallerFile, TheUsersTemporaryFolder) {
    {
        // The test does not create this folder: an absolute path is taken as it stands.
        testing::ScopedEnv tmpdir("TMPDIR", "/var/tmp/murmo-x");
        EXPECT_EQ(user_temp_folder(), "/var/tmp/murmo-x");
    }
    // An empty or relative value counts as no value; a relative one would depend on the current
    // directory.
    for (const char* unusable : {"", "relative/tmp"}) {
        testing::ScopedEnv tmpdir("TMPDIR", unusable);
        EXPECT_EQ(user_temp_folder(), "/tmp") << unusable;
    }
    testing::ScopedEnv unset("TMPDIR", nullptr);
    EXPECT_EQ(user_temp_folder(), "/tmp");
}

TEST(DownloadBuffer, HoldsUpToItsCapacityWithoutMoving) {
    Result<DownloadBuffer> buffer = DownloadBuffer::reserve(10);
    ASSERT_TRUE(buffer);
    const std::vector<uint8_t> six(6, 1);
    const std::vector<uint8_t> four(4, 2);
    EXPECT_TRUE(buffer->append(six));
    // Kept to compare after the later appends: the bytes must stay at this address while the
    // buffer fills.
    const uint8_t* start = buffer->bytes().data();
    // 6 + 6 is more than 10, and an append is all or nothing: the size stays 6, it does not go up
    // to 10 with part of the data.
    EXPECT_FALSE(buffer->append(six));
    EXPECT_EQ(buffer->size(), 6U);
    // 6 + 4 fills the capacity exactly, which is still allowed. After that even a single byte is
    // refused, as the last line checks.
    EXPECT_TRUE(buffer->append(four));
    EXPECT_EQ(buffer->bytes().data(), start);
    EXPECT_EQ(std::vector<uint8_t>(buffer->bytes().begin(), buffer->bytes().end()),
              (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_FALSE(buffer->append(std::vector<uint8_t>(1, 3)));
}

}  // namespace
}  // namespace murmo::updater
