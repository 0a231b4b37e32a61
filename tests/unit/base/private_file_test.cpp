/*
 * Checks, on real files below a temporary folder, that folders and files are created for their
 * owner alone and that a write replaces a file as a whole. The write tests look at the result and
 * then count the entries of the folder, so a temporary file left behind shows up next to the
 * target. The last test ties the two naming helpers together: a name made from the template must
 * be recognised again once mkstemp has filled it in.
 */
#include "base/private_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "unit/scoped_env.h"

namespace murmo {
namespace {

using testing::TempDir;

// A file that cannot be opened also reads as empty text, so an empty result alone does not show
// that the file exists.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned file_mode(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777U;
}

// Counts direct entries only, but includes names that begin with a dot, as the temporary files do.
std::size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(EnsurePrivateFolder, CreatesMissingParentsPrivate) {
    const TempDir home;
    const std::filesystem::path deep = home.path / "a" / "b" / ".murmo";
    ensure_private_folder(deep);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(file_mode(home.path / "a"), 0700U);
    EXPECT_EQ(file_mode(home.path / "a" / "b"), 0700U);
    EXPECT_EQ(file_mode(deep), 0700U);
    ensure_private_folder(deep);  // already there: nothing happens
    EXPECT_TRUE(std::filesystem::is_directory(deep));
}

TEST(WritePrivateFile, ReplacesTheWholeFileWithAPrivateOne) {
    const TempDir home;
    const std::filesystem::path file = home.path / "doc.json";
    // Longer than the text written next, so that any old bytes left at the end would be seen.
    write_text(file, std::string(1000, 'x'));
    // Opens the old file to everybody, so the 0600 checked below cannot simply be its earlier
    // mode.
    std::filesystem::permissions(file, std::filesystem::perms::all);

    ASSERT_TRUE(write_private_file(file, "short").ok());
    EXPECT_EQ(read_text(file), "short");
    EXPECT_EQ(file_mode(file), 0600U);

    ASSERT_TRUE(write_private_file(file, "").ok());
    EXPECT_EQ(read_text(file), "");
    EXPECT_EQ(entries_in(home.path), 1U) << "only the file";
}

TEST(WritePrivateFile, FailureGivesTheSystemTextAndLeavesNoTemporaryFile) {
    const TempDir home;
    const std::filesystem::path folder_in_the_way = home.path / "doc.json";
    // A folder at the target path makes the write fail, since a file cannot be renamed over a
    // directory.
    std::filesystem::create_directories(folder_in_the_way / "inside");

    Result<void> written = write_private_file(folder_in_the_way, "data");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(entries_in(home.path), 1U) << "only the folder";

    // The write does not create missing parents; a caller needs ensure_private_folder first.
    Result<void> no_folder = write_private_file(home.path / "missing" / "doc.json", "data");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), "No such file or directory");
}

// What a write killed before its rename leaves behind is recognised as ours.
TEST(PrivateTempName, RecognisesTheNamesOfTheWritesOwnTemporaryFiles) {
    const TempDir home;
    std::string temp = (home.path / private_temp_name("usage.json")).string();
    EXPECT_TRUE(temp.ends_with("/.usage.json.tmp-XXXXXX"));
    // mkstemp replaces the six X characters inside the string itself, which is why temp is not
    // const and is read again below.
    const int fd = ::mkstemp(temp.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(is_private_temp_name(std::filesystem::path(temp).filename().string()));
    EXPECT_FALSE(is_private_temp_name("usage.json"));
    EXPECT_FALSE(is_private_temp_name(".usage.json"));
}

}  // namespace
}  // namespace murmo
