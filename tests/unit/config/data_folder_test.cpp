/*
 * Checks the upkeep of private folders on real directories: tightening their mode, creating them,
 * and removing abandoned temporary files. Each test sets modes and file ages itself, calls the
 * function, then compares both the disk and the log, since a repair or removal has to be reported
 * and an unchanged folder must stay silent. Tidying and removal are separate steps, and tidying
 * deletes no file. A symbolic link in place of the folder is not followed by either of them.
 */
#include "config/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Call it after the file is written, because writing sets the modification time to now again.
void age_by(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(TidyDataFolder, TightensALooseFolderAndSaysSo) {
    TempHome home;
    const fs::path folder = home.data_dir();
    fs::create_directory(folder);
    // Set explicitly because the mode given by create_directory depends on the umask of whoever
    // runs the tests.
    fs::permissions(folder, fs::perms(0755));

    tidy_data_folder(folder);
    EXPECT_EQ(testing::file_mode(folder), 0700U);
    EXPECT_NE(home.log().find("restrita a 700"), std::string::npos) << home.log();
    EXPECT_NE(home.log().find("modo 755"), std::string::npos) << home.log();

    const std::string before = home.log();
    tidy_data_folder(folder);  // already private: nothing to say
    EXPECT_EQ(home.log(), before);
}

// Holding the single-instance lock, a start removes every temporary file of
// ours; without it, only those too old to belong to a write in progress.
TEST(RemoveTempFiles, RemovesOurOwnAndTheYoungOnesOnlyWithoutOtherWriters) {
    // `old` files are dated back beyond the stale limit. `ours` marks names made of a leading dot,
    // a non-empty file name, `.tmp-` and exactly six letters or digits; `ab-cd!` has six
    // characters but fails on their kind.
    struct Entry {
        std::string name;
        bool old;
        bool ours;
    };
    const std::vector<Entry> files = {
        {".session.json.tmp-a1B2c3", true, true},  {".usage.json.tmp-XyZ789", true, true},
        {".session.json.tmp-a1B2c4", false, true},  // young: perhaps another instance's write in progress
        {".overlay.json.tmp-000000", false, true}, {"session.json", true, false},
        {".session.json.tmp-abc", true, false},  // not mkostemp's six characters
        {".session.json.tmp-ab-cd!", true, false}, {".tmp-abcdef", true, false},  // no name before the marker
        {"session.json.tmp-abcdef", true, false},                                 // no leading dot
    };
    // A few seconds past the limit, so the file is clearly stale when the check runs.
    const auto stale = kStaleTempFileAge + std::chrono::seconds(5);
    for (const OtherWriters others : {OtherWriters::Possible, OtherWriters::None}) {
        SCOPED_TRACE(others == OtherWriters::None ? "no other writer" : "other writers possible");
        TempHome home;
        const fs::path folder = home.data_dir();
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0700));
        for (const Entry& file : files) {
            testing::write_text(folder / file.name, "{\"user_jwt\":\"segredo\"}");
            if (file.old) {
                age_by(folder / file.name, stale);
            }
        }
        // Named like ours but not a regular file: left alone.
        fs::create_directory(folder / ".overlay.json.tmp-QQQQQQ");
        // Aged as well, so only its being a folder can spare it.
        age_by(folder / ".overlay.json.tmp-QQQQQQ", stale);
        // The target is an aged regular file, so a check that followed links would wrongly take
        // this entry for a removable one.
        fs::create_symlink(folder / "session.json", folder / ".link.json.tmp-LLLLLL");

        remove_temp_files(folder, others);
        size_t removed = 0;
        for (const Entry& file : files) {
            // With other writers possible, the two aged files of ours go; with none, the two young
            // ones go too, four in all.
            const bool gone = file.ours && (file.old || others == OtherWriters::None);
            EXPECT_EQ(fs::exists(folder / file.name), !gone) << file.name;
            removed += gone ? 1 : 0;
        }
        EXPECT_TRUE(fs::is_directory(folder / ".overlay.json.tmp-QQQQQQ"));
        EXPECT_TRUE(fs::is_symlink(folder / ".link.json.tmp-LLLLLL"));
        // One log line per removed file, so the count also shows that nothing else was reported as
        // removed.
        EXPECT_EQ(testing::count_occurrences(home.log(), "Arquivo temporário abandonado removido"), removed)
            << home.log();

        // Tidying the folder removes nothing.
        testing::write_text(folder / ".session.json.tmp-a1B2c5", "{}");
        age_by(folder / ".session.json.tmp-a1B2c5", stale);
        tidy_data_folder(folder);
        EXPECT_TRUE(fs::exists(folder / ".session.json.tmp-a1B2c5"));
    }
}

// The folder behind the link has everything that would invite a change: a loose mode and a stale
// file with a matching name, with no other writer to consider.
TEST(RemoveTempFiles, LeavesALinkInPlaceOfTheFolderAlone) {
    TempHome home;
    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    testing::write_text(elsewhere / ".session.json.tmp-a1B2c3", "x");
    age_by(elsewhere / ".session.json.tmp-a1B2c3", kStaleTempFileAge + std::chrono::seconds(5));
    fs::create_directory_symlink(elsewhere, home.data_dir());

    tidy_data_folder(home.data_dir());
    remove_temp_files(home.data_dir(), OtherWriters::None);
    // A missing folder has to be tolerated: an exception from either call would fail the test.
    tidy_data_folder(home.root() / "missing");
    remove_temp_files(home.root() / "missing", OtherWriters::None);
    EXPECT_EQ(testing::file_mode(elsewhere), 0755U);
    EXPECT_TRUE(fs::exists(elsewhere / ".session.json.tmp-a1B2c3"));
}

// The web pages' folders: WebKit would make them open to everyone.
TEST(MakeFolderPrivate, CreatesOrTightensOnlyFoldersOfOurOwn) {
    TempHome home;
    // None of the three levels exists yet, and the check on the parent shows that folders created
    // on the way are private too.
    const fs::path missing = home.root() / ".local" / "share" / "murmo";
    make_folder_private(missing);
    EXPECT_EQ(testing::file_mode(missing), 0700U);
    EXPECT_EQ(testing::file_mode(missing.parent_path()), 0700U);
    EXPECT_EQ(home.log().find("restrita a 700"), std::string::npos) << home.log();  // made so, not mended

    const fs::path loose = home.root() / "cache";
    fs::create_directory(loose);
    fs::permissions(loose, fs::perms(0755));
    // Shows that tightening the mode keeps the contents.
    testing::write_text(loose / "arquivo", "x");
    make_folder_private(loose);
    EXPECT_EQ(testing::file_mode(loose), 0700U);
    EXPECT_TRUE(fs::exists(loose / "arquivo"));
    EXPECT_NE(home.log().find(loose.string() + " estava acessível a outros usuários (modo 755)"),
              std::string::npos)
        << home.log();

    const std::string before = home.log();
    make_folder_private(loose);  // already private: nothing to say
    EXPECT_EQ(home.log(), before);

    const fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755));
    fs::create_directory_symlink(elsewhere, home.root() / "link");
    // Changing the mode through the link would alter the folder it points to, which may not be
    // ours.
    make_folder_private(home.root() / "link");
    EXPECT_EQ(testing::file_mode(elsewhere), 0755U);
}

}  // namespace
}  // namespace murmo
