#include "base/ascii.h"

#include <gtest/gtest.h>

namespace murmo {
namespace {

// Only A to Z fold: bytes of UTF-8 text and other signs stay as they are,
// whatever the locale.
TEST(Ascii, FoldsOnlyTheLatinCapitals) {
    EXPECT_EQ(ascii_lowercase("Content-TYPE: UTF-8 @[`{"), "content-type: utf-8 @[`{");
    EXPECT_EQ(ascii_lowercase("ÇÃO \xC3\x80"), "ÇÃo \xC3\x80");
    EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-type"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("charset", "charsets"));
    EXPECT_FALSE(equals_ignoring_ascii_case("Ç", "ç"));
    EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));
}

}  // namespace
}  // namespace murmo
