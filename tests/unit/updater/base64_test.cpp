#include "updater/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

namespace murmo::updater {
namespace {

std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, DecodesTheStandardAlphabetWithPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& [text, bytes] : cases) {
        Result<std::vector<uint8_t>> decoded = decode_base64(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error();
        EXPECT_EQ(text_of(*decoded), bytes) << text;
    }
}

TEST(Base64, NamesTheFaultTheWayItsTextsSay) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v-_==", "Invalid symbol 45, offset 4."},  // the URL-safe alphabet is another one
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding in the middle
        {"Z=g=", "Invalid symbol 61, offset 1."},
        {"\xc3\xa9", "Invalid symbol 195, offset 0."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z===", "Invalid input length: 1"},
        {"Zg", "Invalid padding"},  // padding is required
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},  // leftover bits not zero
        {"Zm9=", "Invalid last symbol 57, offset 2."},
    };
    for (const auto& [text, error] : cases) {
        Result<std::vector<uint8_t>> decoded = decode_base64(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
}

// Whatever libsodium encodes, we decode to the same bytes.
TEST(Base64, ReadsBackWhatAnotherEncoderWrote) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 random(7);
    for (size_t length = 0; length < 200; ++length) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        text.resize(text.size() - 1);  // the terminating NUL
        Result<std::vector<uint8_t>> decoded = decode_base64(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes) << text;
    }
}

}  // namespace
}  // namespace murmo::updater
