#include "config/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using testing::TempHome;

std::size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(EnsurePrivateFolder, CreatesMissingParentsPrivate) {
    TempHome home;
    const std::filesystem::path deep = home.root() / "a" / "b" / ".murmo";
    ensure_private_folder(deep);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_EQ(testing::file_mode(home.root() / "a"), 0700U);
    EXPECT_EQ(testing::file_mode(home.root() / "a" / "b"), 0700U);
    EXPECT_EQ(testing::file_mode(deep), 0700U);
    ensure_private_folder(deep);  // already there: nothing happens
    EXPECT_TRUE(std::filesystem::is_directory(deep));
}

TEST(WritePrivateFile, ReplacesTheWholeFileWithAPrivateOne) {
    TempHome home;
    const std::filesystem::path file = home.root() / "doc.json";
    testing::write_text(file, std::string(1000, 'x'));
    std::filesystem::permissions(file, std::filesystem::perms::all);

    ASSERT_TRUE(write_private_file(file, "short").ok());
    EXPECT_EQ(testing::read_text(file), "short");
    EXPECT_EQ(testing::file_mode(file), 0600U);

    ASSERT_TRUE(write_private_file(file, "").ok());
    EXPECT_EQ(testing::read_text(file), "");
    EXPECT_EQ(entries_in(home.root()), 2U) << "only the log and the file";
}

TEST(WritePrivateFile, FailureGivesTheSystemTextAndLeavesNoTemporaryFile) {
    TempHome home;
    const std::filesystem::path folder_in_the_way = home.root() / "doc.json";
    std::filesystem::create_directories(folder_in_the_way / "inside");

    Result<void> written = write_private_file(folder_in_the_way, "data");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Is a directory");
    EXPECT_EQ(entries_in(home.root()), 2U) << "only the log and the folder";

    Result<void> no_folder = write_private_file(home.root() / "missing" / "doc.json", "data");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), "No such file or directory");
}

TEST(ReadSmallFile, RefusesWhatIsNotASmallRegularFile) {
    TempHome home;
    const std::filesystem::path file = home.root() / "doc";
    testing::write_text(file, "12345");
    EXPECT_EQ(read_small_file(file, 5), "12345");
    EXPECT_FALSE(read_small_file(file, 4).has_value());
    EXPECT_FALSE(read_small_file(home.root() / "missing").has_value());
    EXPECT_FALSE(read_small_file(home.root()).has_value());

    const std::filesystem::path fifo = home.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_small_file(fifo).has_value()) << "and it must not block";
}

}  // namespace
}  // namespace murmo
