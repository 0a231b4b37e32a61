/*
 * Checks the version parser, its printer and its ordering against tables of texts. The tests for
 * accepted versions and for precedence read their texts through parsed(), which turns a refusal
 * into a test failure. The table of refused texts calls parse_semver directly, because there the
 * error message is the result under test. Printing is checked as a round trip: a text that parses
 * must come back character for character.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace murmo::updater {
namespace {

// A refused text is recorded as a failure but doesn't stop the test: the caller gets a default
// SemVer and goes on. The error is read only when there is no version.
SemVer parsed(std::string_view text) {
    Result<SemVer> version = parse_semver(text);
    EXPECT_TRUE(version) << text << ": " << (version ? "" : version.error());
    return version ? *version : SemVer{};
}

TEST(SemVer, ReadsAndReprintsTheNormalForm) {
    // Build identifiers keep their leading zeros ("001"), and 18446744073709551615, which is 2^64
    // - 1, is the largest number that still fits.
    for (std::string_view text :
         {"0.1.16", "0.1.17", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
          "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
          "1.0.0+21AF26D3----117B344092BD", "1.0.0+001", "18446744073709551615.0.0"}) {
        EXPECT_EQ(to_string(parsed(text)), text);
    }
    // The hyphen opens the pre-release part and the plus the build part, each split at its dots.
    // "07" stays a text, zero included.
    const SemVer version = parsed("1.2.3-rc.1+build.07");
    EXPECT_EQ(version.major, 1U);
    EXPECT_EQ(version.minor, 2U);
    EXPECT_EQ(version.patch, 3U);
    EXPECT_EQ(version.pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(version.build, (std::vector<std::string>{"build", "07"}));
}

TEST(SemVer, RefusesWhatIsNoVersionSayingWhy) {
    // Each message names the part being read when parsing stopped. The NUL case gives its length,
    // 6, because a plain literal would end at the NUL and leave the valid "1.0.0".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "empty string, expected a semver version"},
        {"v0.1.17", "unexpected character 'v' while parsing major version number"},
        {" 0.1.17", "unexpected character ' ' while parsing major version number"},
        {"0.1", "unexpected end of input after minor version number"},
        {"0.1.", "unexpected end of input while parsing patch version number"},
        {"0.1.17 ", "unexpected character ' ' after patch version number"},
        {"01.1.1", "invalid leading zero in major version number"},
        {"1.01.1", "invalid leading zero in minor version number"},
        {"1.1.00", "invalid leading zero in patch version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds 18446744073709551615"},
        {"1.0.99999999999999999999999", "value of patch version number exceeds 18446744073709551615"},
        {"1.0.0-", "empty identifier segment in pre-release identifier"},
        {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
        {"1.0.0-01", "invalid leading zero in pre-release identifier"},
        {"1.0.0-a_b", "unexpected character '_' in pre-release identifier"},
        {"1.0.0+", "empty identifier segment in build metadata"},
        {"1.0.0+a+b", "unexpected character '+' in build metadata"},
        {"1.0.0-é", "unexpected character byte 0xC3 in pre-release identifier"},
        {std::string_view("1.0.0\0", 6), "unexpected character byte 0x00 after patch version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
    };
    for (const auto& [text, error] : cases) {
        Result<SemVer> version = parse_semver(text);
        // Stops at the first accepted text, since there would be no error to read from it.
        ASSERT_FALSE(version) << text;
        EXPECT_EQ(version.error(), error) << text;
    }
}

TEST(SemVer, PrecedenceFollowsTheRulesWithBuildMetadataLast) {
    // Each version is lower than the next.
    const std::string_view ascending[] = {
        "0.1.15",      "0.1.16-alpha",  "0.1.16-alpha.1", "0.1.16-alpha.beta",
        "0.1.16-beta", "0.1.16-beta.2", "0.1.16-beta.11", "0.1.16-rc.1",
        "0.1.16",      "0.1.16+1",      "0.1.16+1.1",     "0.1.16+2",
        "0.1.16+10",   "0.1.16+a",      "0.1.17-0",       "0.1.17",
        "0.2.0",       "1.0.0",         "2.0.0",          "10.0.0",
    };
    // All pairs are compared, not only neighbours, and in both directions: 20 versions give 190
    // pairs. An order that held only between neighbours would fail here.
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        for (size_t j = i + 1; j < std::size(ascending); ++j) {
            EXPECT_TRUE(compare_versions(parsed(ascending[i]), parsed(ascending[j])) < 0)
                << ascending[i] << " < " << ascending[j];
            EXPECT_TRUE(compare_versions(parsed(ascending[j]), parsed(ascending[i])) > 0)
                << ascending[j] << " > " << ascending[i];
        }
        EXPECT_TRUE(compare_versions(parsed(ascending[i]), parsed(ascending[i])) == 0) << ascending[i];
    }
    // Numeric pre-release identifiers compare by value, however long.
    EXPECT_TRUE(
        compare_versions(parsed("1.0.0-99999999999999999999"), parsed("1.0.0-100000000000000000000")) < 0);
    // Build identifiers of one value written differently still order, so
    // that only equal texts are equal.
    EXPECT_TRUE(compare_versions(parsed("1.0.0+01"), parsed("1.0.0+1")) != 0);
}

}  // namespace
}  // namespace murmo::updater
