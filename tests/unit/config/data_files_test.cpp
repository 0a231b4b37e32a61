/*
 * Checks that read_small_file accepts a regular file up to an inclusive size limit and returns
 * nothing for a missing path, a folder or a pipe.
 */
#include "config/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "unit/config/config_test_support.h"

namespace murmo {
namespace {

using testing::TempHome;

TEST(ReadSmallFile, RefusesWhatIsNotASmallRegularFile) {
    TempHome home;
    const std::filesystem::path file = home.root() / "doc";
    testing::write_text(file, "12345");
    EXPECT_EQ(read_small_file(file, 5), "12345");
    EXPECT_FALSE(read_small_file(file, 4).has_value());
    EXPECT_FALSE(read_small_file(home.root() / "missing").has_value());
    EXPECT_FALSE(read_small_file(home.root()).has_value());

    // Nobody opens this pipe for writing, so an ordinary blocking open would hang.
    const std::filesystem::path fifo = home.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_small_file(fifo).has_value()) << "and it must not block";
}

}  // namespace
}  // namespace murmo
