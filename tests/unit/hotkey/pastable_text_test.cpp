// The transcription as it is kept and pasted: control characters out, line
// breaks kept as line feeds, UTF-8 read as characters, not bytes.
#include "hotkey/pastable_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace murmo {
namespace {

using namespace std::string_literals;

TEST(PastableText, DropsControlsAndKeepsLineBreaksAsLineFeeds) {
    struct Case {
        std::string name;
        std::string text;
        std::string pasted;
    };
    const std::vector<Case> cases = {
        {"ordinary text", "Olá, você está aí?", "Olá, você está aí?"},
        // Continuation bytes 0x80 to 0x9F inside characters are no C1 controls.
        {"characters with bytes 0x80 to 0x9F", "À ß Ÿ € 😀 Ā", "À ß Ÿ € 😀 Ā"},
        {"tab and line feed stay", "a\tb\nc\n", "a\tb\nc\n"},
        {"CR LF is one line feed", "um\r\ndois\r\n", "um\ndois\n"},
        {"a lone CR is a line feed", "um\rdois\r", "um\ndois\n"},
        {"CR CR LF", "um\r\r\ndois", "um\n\ndois"},
        {"vertical tab, form feed and next line",
         "a\vb\fc\xC2\x85"
         "d",
         "a\nb\nc\nd"},
        {"terminal colours", "\x1b[31mvermelho\x1b[0m", "[31mvermelho[0m"},
        {"a C1 control sequence introducer",
         "\xC2\x9B"
         "2J limpo",
         "2J limpo"},
        {"a title set by an escape", "\x1b]0;título\x07texto", "]0;títulotexto"},
        {"a NUL in the middle", "antes\0depois"s, "antesdepois"},
        {"DEL",
         "a\x7F"
         "b",
         "ab"},
        {"only controls", "\x1b\x07\0"s, ""},
        {"unicode line separator is no control", "a\u2028b", "a\u2028b"},
        // Bytes that are not UTF-8 are not read as the controls they look like.
        {"a lone 0x85 byte",
         "a\x85"
         "b",
         "a\uFFFD"
         "b"},
        {"a lone 0x9B byte",
         "\x9B"
         "2J",
         "\uFFFD"
         "2J"},
        {"an overlong line feed",
         "a\xC0\x8A"
         "b",
         "a\uFFFD\uFFFD"
         "b"},
        {"cut at the end", "fim\xC3", "fim\uFFFD"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pastable_text(c.text), c.pasted) << c.name;
    }
}

// Every control character, one at a time between two letters.
TEST(PastableText, EveryC0AndC1Character) {
    for (char32_t c = 0; c <= 0x9F; ++c) {
        if (c > 0x1F && c < 0x7F) continue;
        std::string text = "a";
        append_utf8(text, c);
        text += "b";
        const bool kept = c == U'\t' || c == U'\n';
        const bool line_break = c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85;
        const std::string expected = kept ? text : line_break ? "a\nb" : "ab";
        EXPECT_EQ(pastable_text(text), expected) << "U+" << std::hex << static_cast<uint32_t>(c);
    }
}

}  // namespace
}  // namespace murmo
