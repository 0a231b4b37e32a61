/*
 * Pins the exact text of a log record. format_line is handed a fixed time, so whole lines can be
 * compared byte for byte without a clock or a file. The plain lines set the layout, and the colour
 * test builds on them: a coloured line with its codes removed has to equal the plain one.
 */
#include "logging/line.h"

#include <gtest/gtest.h>

#include <regex>

namespace murmo::logging {
namespace {

// 2026-03-09T14:05:07 UTC, 42.999999 ms into the second.
constexpr timespec kSomeTime{1773065107, 42'999'999};

TEST(LineFormat, PlainLines) {
    struct Case {
        Level level;
        std::string_view target;
        std::string_view message;
        std::string_view expected;
    };
    // The level fills five columns, so INFO and WARN carry one blank more. An empty target also
    // drops the blank before it, giving "INFO ]". Later lines of a message get four blanks on top
    // of their own: two become six.
    for (const auto& c : {
             Case{Level::Info, kLib, "Murmo 0.1 iniciado",
                  "[2026-03-09T14:05:07.042Z INFO  murmo_lib] Murmo 0.1 iniciado\n"},
             Case{Level::Warn, kConfig, "x", "[2026-03-09T14:05:07.042Z WARN  murmo_lib::config] x\n"},
             Case{Level::Error, kAudio, "x", "[2026-03-09T14:05:07.042Z ERROR murmo_lib::audio] x\n"},
             Case{Level::Debug, kVad, "x", "[2026-03-09T14:05:07.042Z DEBUG murmo_lib::vad] x\n"},
             Case{Level::Trace, "lib", "x", "[2026-03-09T14:05:07.042Z TRACE lib] x\n"},
             Case{Level::Info, "", "sem alvo", "[2026-03-09T14:05:07.042Z INFO ] sem alvo\n"},
             Case{Level::Error, kConfig, "config.toml inválido:\nlinha 3\n  coluna 7",
                  "[2026-03-09T14:05:07.042Z ERROR murmo_lib::config] config.toml inválido:\n"
                  "    linha 3\n"
                  "      coluna 7\n"},
             Case{Level::Info, kLib, "", "[2026-03-09T14:05:07.042Z INFO  murmo_lib] \n"},
         }) {
        EXPECT_EQ(format_line(c.level, c.target, c.message, false, kSomeTime), c.expected);
    }
}

TEST(LineFormat, TimeIsZeroPaddedUtc) {
    EXPECT_EQ(format_line(Level::Info, "t", "m", false, timespec{0, 0}),
              "[1970-01-01T00:00:00.000Z INFO  t] m\n");
    // Milliseconds are cut, not rounded: 999'999'999 ns stays .999 and does not carry into second
    // 08.
    EXPECT_EQ(format_line(Level::Info, "t", "m", false, timespec{1773065107, 999'999'999}),
              "[2026-03-09T14:05:07.999Z INFO  t] m\n");
}

TEST(LineFormat, ColourWrapsLevelAndBracketsOnly) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        std::string plain = format_line(level, kHotkey, "a\nb", false, kSomeTime);
        std::string coloured = format_line(level, kHotkey, "a\nb", true, kSomeTime);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos);
        EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
        // Each of the three coloured pieces opens with a code and ends with a reset.
        EXPECT_TRUE(std::regex_search(coloured, std::regex("^\x1b\\[[0-9;]+m\\[\x1b\\[0m")));
        // The five coloured columns include the padding blank, so "INFO " is coloured whole.
        EXPECT_TRUE(std::regex_search(coloured, std::regex("Z \x1b\\[[0-9;]+m[A-Z ]{5}\x1b\\[0m ")));
        // The continuation line holds no code.
        EXPECT_TRUE(std::regex_search(coloured, std::regex("hotkey\x1b\\[[0-9;]+m\\]\x1b\\[0m a\n    b\n$")));
    }
}

}  // namespace
}  // namespace murmo::logging
