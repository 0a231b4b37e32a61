/*
 * Checks the UTF-8 helpers against byte tables with exact results. Decoding a single code point
 * comes first, because how many bytes a broken sequence uses up also decides the repaired text and
 * the count checked after it. Encoding is tested by decoding its own output, so a decoder fault
 * can show up there too. Latin-1 widening and prefix cutting are compared with literal strings.
 * The tests share no state and can run in any order.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmo {
namespace {

// length is the number of bytes used up, for broken input as well. valid is a separate field
// because a well-formed U+FFFD decodes to the same value as an error.
struct DecodeCase {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
};

// The boundaries of each sequence length, and the ways a sequence breaks:
// an ill-formed one takes only its well-formed beginning.
TEST(DecodeCodePoint, ReadsWellFormedSequencesAndStopsAtTheFirstBadByte) {
    // For example, E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC. With "A" as third byte only E2 82
    // is used up, so the next read starts at the intact "A". The split literals are needed because
    // a hex escape swallows following hex digits, and "A" is one.
    const std::vector<DecodeCase> cases = {
        {"A", U'A', 1, true},
        {std::string("\0", 1), 0, 1, true},
        {"\x7F", 0x7F, 1, true},
        {"\xC2\x80", 0x80, 2, true},
        {"\xDF\xBF", 0x7FF, 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},
        {"\xED\x9F\xBF", 0xD7FF, 3, true},
        {"\xEE\x80\x80", 0xE000, 3, true},
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xE2\x82\xACtail", 0x20AC, 3, true},
        // Bytes that never begin a sequence.
        {"\x80", kReplacementCharacter, 1, false},
        {"\xBF\x80", kReplacementCharacter, 1, false},
        {"\xC0\xAF", kReplacementCharacter, 1, false},
        {"\xC1\xBF", kReplacementCharacter, 1, false},
        {"\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
        {"\xFF", kReplacementCharacter, 1, false},
        // Overlong, surrogate and past U+10FFFF: refused at the second byte.
        {"\xE0\x9F\xBF", kReplacementCharacter, 1, false},
        {"\xED\xA0\x80", kReplacementCharacter, 1, false},
        {"\xF0\x8F\xBF\xBF", kReplacementCharacter, 1, false},
        {"\xF4\x90\x80\x80", kReplacementCharacter, 1, false},
        // Cut short, or broken by a byte that is no continuation.
        {"\xE2\x82", kReplacementCharacter, 2, false},
        {"\xF0\x9F\x98", kReplacementCharacter, 3, false},
        {"\xE2\x82"
         "A",
         kReplacementCharacter, 2, false},
        {"\xF0\x9F\xC3\xA9", kReplacementCharacter, 2, false},
    };
    for (const DecodeCase& c : cases) {
        const DecodedCodePoint decoded = decode_code_point(c.bytes);
        EXPECT_EQ(decoded.value, c.value) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decoded.valid, c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8Text, ValidityLossyFormAndCountAgree) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
        std::size_t code_points;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // code_points equals the length of the lossy form in characters. ED A0 80 gives three
    // replacements: ED is refused at its second byte, then A0 and 80 each fail alone. A cut F0 9F
    // 98 is one unit and gives a single replacement.
    const std::vector<Case> cases = {
        {"", true, "", 0},
        {"não 😀", true, "não 😀", 5},
        {"a\xFF"
         "b",
         false, "a" + fffd + "b", 3},
        {"a\xE2\x82"
         "b",
         false, "a" + fffd + "b", 3},
        {"\xC0\xAF", false, fffd + fffd, 2},
        {"\xED\xA0\x80", false, fffd + fffd + fffd, 3},
        {"end\xF0\x9F\x98", false, "end" + fffd, 4},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", false, fffd + "😀", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(to_valid_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
        EXPECT_EQ(count_code_points(c.bytes), c.code_points) << testing::PrintToString(c.bytes);
    }
}

TEST(AppendUtf8, WritesEachLengthAndReadsBackTheSame) {
    for (const char32_t code_point :
         {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
          char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string out;
        append_utf8(out, code_point);
        const DecodedCodePoint decoded = decode_code_point(out);
        EXPECT_TRUE(decoded.valid) << static_cast<uint32_t>(code_point);
        EXPECT_EQ(decoded.value, code_point);
        // Equal lengths show that the encoder wrote one sequence and no stray bytes after it.
        EXPECT_EQ(decoded.length, out.size());
    }
}

TEST(Latin1ToUtf8, KeepsAsciiAndWidensTheUpperHalf) {
    EXPECT_EQ(latin1_to_utf8("plain"), "plain");
    // Each Latin-1 byte is its own code point, so E3 becomes C3 A3, and 80 becomes the control
    // U+0080, not a Windows-1252 character.
    EXPECT_EQ(latin1_to_utf8("n\xE3o \x80\xFF"), "não \xC2\x80ÿ");
    EXPECT_EQ(latin1_to_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// The limit counts bytes, not characters: 59 letters and a two-byte "é" are 60 characters but 61
// bytes, so "é" is dropped. With 57 letters, the three-byte "€" ends exactly at 60 and stays. A
// first character longer than the limit leaves an empty string.
TEST(Utf8Prefix, EndsOnACharacterBoundary) {
    const std::string sixty(60, 'a');
    const std::string fifty_nine(59, 'a');
    EXPECT_EQ(utf8_prefix(sixty, 60), sixty);
    EXPECT_EQ(utf8_prefix(sixty + "b", 60), sixty);
    EXPECT_EQ(utf8_prefix(fifty_nine + "é", 60), fifty_nine);
    EXPECT_EQ(utf8_prefix(fifty_nine + "é" + "x", 60), fifty_nine);
    EXPECT_EQ(utf8_prefix(std::string(58, 'a') + "€", 60), std::string(58, 'a'));
    EXPECT_EQ(utf8_prefix(std::string(57, 'a') + "€x", 60), std::string(57, 'a') + "€");
    EXPECT_EQ(utf8_prefix("curto", 60), "curto");
    EXPECT_EQ(utf8_prefix("", 60), "");
    EXPECT_EQ(utf8_prefix("😀", 3), "");
}

}  // namespace
}  // namespace murmo
