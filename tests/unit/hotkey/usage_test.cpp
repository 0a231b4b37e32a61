// The weekly usage: Monday-based UTC weeks and the strict "usage.json" reader.
#include "hotkey/usage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "shell/shell.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::uint64_t kDaySeconds = 86400;

system_clock::time_point at_unix_seconds(std::int64_t value) {
    return system_clock::time_point(seconds(value));
}

TEST(CurrentWeek, DayNumbersFromTheClock) {
    struct Case {
        std::int64_t unix_seconds;
        std::uint64_t day;
    };
    const Case cases[] = {
        {0, 0},
        {-1, 0},  // before 1970 counts as day 0
        {-86400LL * 365 * 30, 0},
        {86399, 0},
        {86400, 1},
        {1709251199, 19782},  // 2024-02-29T23:59:59Z
        {1709251200, 19783},  // 2024-03-01T00:00:00Z
        {2147483648, 24855},  // past the 32-bit seconds limit (2038-01-19)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(day_number(at_unix_seconds(c.unix_seconds)), c.day) << c.unix_seconds;
    }
    // Sub-second time just before the epoch still counts as day 0.
    EXPECT_EQ(day_number(system_clock::time_point(std::chrono::milliseconds(-1))), 0U);
}

TEST(CurrentWeek, MondayOfEachDay) {
    struct Case {
        std::uint64_t day;
        std::uint64_t monday;
        const char* what;
    };
    const Case cases[] = {
        // Before the first Monday there is no Monday to go back to: day 0,
        // not a wrapped-around number far in the future.
        {0, 0, "Thu 1970-01-01"},
        {1, 0, "Fri 1970-01-02"},
        {2, 0, "Sat 1970-01-03"},
        {3, 0, "Sun 1970-01-04"},
        {4, 4, "Mon 1970-01-05"},
        {6, 4, "Wed 1970-01-07"},
        {10, 4, "Sun 1970-01-11"},
        {11, 11, "Mon 1970-01-12"},
        {19723, 19723, "Mon 2024-01-01"},
        {19729, 19723, "Sun 2024-01-07"},
        {19782, 19779, "Thu 2024-02-29"},
        {19783, 19779, "Fri 2024-03-01"},
        {11016, 11015, "Tue 2000-02-29"},
        {11021, 11015, "Sun 2000-03-05"},
        {47541, 47541, "Mon 2100-03-01 (2100 is no leap year)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(week_of_day(c.day), c.monday) << c.what;
    }
}

TEST(CurrentWeek, ClockBeforeTheEpochIsWeekZero) {
    EXPECT_EQ(week_of_day(day_number(at_unix_seconds(-86400LL * 400))), 0U);
}

TEST(CurrentWeek, WeekTurnsAtMondayMidnightUtc) {
    const std::int64_t monday_2024_01_08 = 19730 * kDaySeconds;
    EXPECT_EQ(week_of_day(day_number(at_unix_seconds(monday_2024_01_08 - 1))), 19723U);
    EXPECT_EQ(week_of_day(day_number(at_unix_seconds(monday_2024_01_08))), 19730U);
}

TEST(CurrentWeek, IsThisWeeksMonday) {
    const std::uint64_t today = day_number(system_clock::now());
    const std::uint64_t week = current_week();
    EXPECT_LE(week, today);
    EXPECT_LT(today - week, 7U);
    EXPECT_EQ((week + 3) % 7, 0U);  // day 4 was a Monday
}

TEST(UsageFile, StrictReading) {
    struct Case {
        std::string_view text;
        std::optional<Usage> expected;
    };
    const Case cases[] = {
        {R"({"week":19723,"words":57})", Usage{19723, 57}},
        {R"({"words":10,"week":19723})", Usage{19723, 10}},
        {" \t\r\n{ \"week\" : 4 , \"words\" : 0 }\n\n", Usage{4, 0}},
        {R"({"x":[1,{"y":null}],"week":4,"z":"t","words":9,"x":true})", Usage{4, 9}},
        {R"({"week":18446744073709551615,"words":18446744073709551615})",
         Usage{18446744073709551615ULL, 18446744073709551615ULL}},
        {"[19723, 57]", Usage{19723, 57}},
        {R"({"week":-0,"words":1})", Usage{0, 1}},
        // Everything below reads as zero usage.
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"[1]", std::nullopt},
        {"[1,2,3]", std::nullopt},
        {"[[1],2]", std::nullopt},
        {R"({"week":4})", std::nullopt},
        {R"({"words":4})", std::nullopt},
        {R"({"week":4,"words":3,"week":4})", std::nullopt},
        {R"({"week":4,"words":3,"words":3})", std::nullopt},
        {R"({"week":-1,"words":3})", std::nullopt},
        {R"({"week":4,"words":3.5})", std::nullopt},
        {R"({"week":4,"words":3.0})", std::nullopt},
        {R"({"week":4,"words":1e2})", std::nullopt},
        {R"({"week":4,"words":"3"})", std::nullopt},
        {R"({"week":4,"words":null})", std::nullopt},
        {R"({"week":4,"words":true})", std::nullopt},
        {R"({"week":4,"words":[3]})", std::nullopt},
        {R"({"week":4,"words":{"n":3}})", std::nullopt},
        {R"({"week":18446744073709551616,"words":3})", std::nullopt},
        {R"({"week":4,"words":3)", std::nullopt},
        {R"({"week":4,"words":3}x)", std::nullopt},
        {R"({"week":4,"words":3}{})", std::nullopt},
        {R"({"week":4,"words":3} // note)", std::nullopt},
        {"\xEF\xBB\xBF{\"week\":4,\"words\":3}", std::nullopt},
        {"{\"week\":4,\"words\":3}\x0c", std::nullopt},             // form feed is not JSON white space
        {"{\"week\":4,\"words\":3,\"x\":\"\xff\"}", std::nullopt},  // not UTF-8
        {"57", std::nullopt},
        {"null", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_usage(c.text), c.expected) << c.text;
    }
}

TEST(CountWords, RunsOfNonWhiteSpace) {
    struct Case {
        std::string_view text;
        std::uint64_t words;
    };
    const Case cases[] = {
        {"", 0},
        {" \t\n\v\f\r", 0},
        {"\xC2\xA0\xE3\x80\x80\xC2\x85", 0},  // NBSP, U+3000, U+0085
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", 0},
        {"um", 1},
        {"um  dois\tt\xC3\xAAs\n", 3},  // two blanks, a tab, a line feed at the end
        {"ol\xC3\xA1, mundo", 2},       // punctuation belongs to its word
        {"antes - depois", 3},          // a lone hyphen is a word
        {"fim.", 1},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c\xE2\x80\x83"
         "d",
         4},  // NBSP, U+3000, em space between words
        // Not White_Space: zero width space, word joiner, BOM, U+180E.
        {"a\xE2\x80\x8B"
         "b",
         1},
        {"a\xE2\x81\xA0"
         "b",
         1},
        {"a\xEF\xBB\xBF"
         "b",
         1},
        {"a\xE1\xA0\x8E"
         "b",
         1},
        {"\x1C\x1D\x1E\x1F", 1},  // separators that are not White_Space
        // Broken UTF-8 is text, never a blank: an overlong space, a cut NBSP.
        {"a\xC0\xA0"
         "b",
         1},
        {"a\xC2", 1},
        {"\xC2 \xA0", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_words(c.text), c.words) << ::testing::PrintToString(std::string(c.text));
    }
}

TEST(TrimWhiteSpace, BothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \n\t\r\n ", ""},
        {"\xC2\xA0\xE3\x80\x80\n", ""},
        {" ol\xC3\xA1 ", "ol\xC3\xA1"},
        {"\xE3\x80\x80"
         "a b\xC2\xA0",
         "a b"},
        {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},  // a zero width space stays
        {"\xC2", "\xC2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << ::testing::PrintToString(std::string(c.text));
    }
}

class UsageInDataFolder : public ::testing::Test {
  protected:
    void write_usage(std::string_view text) {
        std::filesystem::create_directories(usage_path().parent_path());
        std::ofstream(usage_path(), std::ios::binary) << text;
    }

    testing::TempDir home_;
    testing::ScopedEnv home_variable_{"HOME", home_.path};
};

TEST_F(UsageInDataFolder, WordsCountOnlyForTheCurrentWeek) {
    EXPECT_EQ(load_usage(), Usage{});
    EXPECT_EQ(words_this_week(), 0U);

    const std::uint64_t week = current_week();
    write_usage(fmt::format(R"({{"week":{},"words":107}})", week));
    EXPECT_EQ(load_usage(), (Usage{week, 107}));
    EXPECT_EQ(words_this_week(), 107U);

    write_usage(fmt::format(R"({{"week":{},"words":1500}})", week - 7));
    EXPECT_EQ(words_this_week(), 0U);

    write_usage(fmt::format(R"({{"week":{},"words":3.5}})", week));
    EXPECT_EQ(load_usage(), Usage{});
    EXPECT_EQ(words_this_week(), 0U);

    // Reading never writes: a broken file stays as it was.
    std::ifstream in(usage_path());
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, fmt::format(R"({{"week":{},"words":3.5}})", week));
}

std::string read_usage_file() {
    std::ifstream in(usage_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(UsageInDataFolder, RecordAddsToTheCurrentWeek) {
    const std::uint64_t week = current_week();
    struct Case {
        std::optional<std::string> before;  // none: no file
        std::string_view text;
        std::uint64_t total;
    };
    const Case cases[] = {
        {std::nullopt, "um dois tr\xC3\xAAs quatro cinco", 5},
        {fmt::format(R"({{"week":{},"words":100}})", week), "a b c d e f g", 107},
        {fmt::format(R"({{"words":100,"week":{},"x":1}})", week), "a", 101},
        {fmt::format(R"({{"week":{},"words":1500}})", week - 7), "a b c", 3},  // last week's words are gone
        {R"({"week":-1,"words":3})", "a b", 2},
        {fmt::format(R"({{"week":{},"words":3.5}})", week), "a", 1},
        {fmt::format(R"({{"week":{},"words":1999}})", week), "a b", 2001},  // the limit refuses nothing
        {fmt::format(R"({{"week":{},"words":18446744073709551615}})", week), "a", 18446744073709551615ULL},
        {fmt::format(R"({{"week":{},"words":9}})", week), " \n\xC2\xA0", 9},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(usage_path());
        if (c.before) write_usage(*c.before);
        EXPECT_EQ(record_usage(c.text), c.total) << c.text;
        // Compact, in this key order, with no line end.
        EXPECT_EQ(read_usage_file(), fmt::format(R"({{"week":{},"words":{}}})", week, c.total)) << c.text;
        EXPECT_EQ(words_this_week(), c.total);
    }
    // Written through a temporary file: nothing else is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(usage_path().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1U);
}

TEST_F(UsageInDataFolder, UnwritableFolderStillGivesTheTotal) {
    // A plain file where the data folder should be: nothing can be created.
    std::ofstream(home_.path / ".murmo") << "not a folder";
    EXPECT_EQ(record_usage("um dois"), 2U);
    EXPECT_EQ(record_usage("tr\xC3\xAAs"), 1U);
    EXPECT_EQ(words_this_week(), 0U);
}

TEST_F(UsageInDataFolder, ConcurrentRecordsLoseNoWords) {
    constexpr int kThreads = 8;
    constexpr int kRecordsEach = 10;
    std::vector<std::thread> threads;
    std::mutex totals_lock;
    std::vector<std::uint64_t> totals;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRecordsEach; ++i) {
                const std::uint64_t total = record_usage("um dois tr\xC3\xAAs");
                std::lock_guard guard(totals_lock);
                totals.push_back(total);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(words_this_week(), std::uint64_t{3} * kThreads * kRecordsEach);
    // Each update saw the one before it: every total appears exactly once.
    std::sort(totals.begin(), totals.end());
    for (std::size_t i = 0; i < totals.size(); ++i) {
        EXPECT_EQ(totals[i], 3 * (i + 1));
    }
}

// A dictation announces its total before the disk is touched; until the
// write, every count starts from the total kept in memory.
TEST_F(UsageInDataFolder, AddedTotalsWaitInMemoryForTheirWrite) {
    const std::uint64_t week = current_week();
    write_usage(fmt::format(R"({{"week":{},"words":100}})", week));
    EXPECT_EQ(add_usage("um dois"), 102U);
    EXPECT_EQ(add_usage("tr\xC3\xAAs"), 103U);
    EXPECT_EQ(read_usage_file(), fmt::format(R"({{"week":{},"words":100}})", week));
    EXPECT_EQ(words_this_week(), 103U);
    save_usage();
    EXPECT_EQ(read_usage_file(), fmt::format(R"({{"week":{},"words":103}})", week));
    save_usage();  // nothing kept: nothing written
    EXPECT_EQ(record_usage("quatro"), 104U);
    EXPECT_EQ(load_usage(), (Usage{week, 104}));

    // A write that fails drops the kept total: the file's count holds again.
    std::filesystem::remove_all(usage_path().parent_path());
    std::ofstream(home_.path / ".murmo") << "not a folder";
    EXPECT_EQ(add_usage("a b"), 2U);
    save_usage();
    EXPECT_EQ(words_this_week(), 0U);
    EXPECT_EQ(add_usage("c"), 1U);
    save_usage();
}

// However the process ends itself, a total still kept in memory reaches the
// disk first, even when a step before that one fails.
TEST_F(UsageInDataFolder, AKeptTotalIsWrittenOnTheWayOut) {
    const std::uint64_t week = current_week();
    EXPECT_EXIT(
        {
            (void)add_usage("um dois tr\xC3\xAAs");
            shell::add_exit_step([] { throw std::runtime_error("uma etapa falhou"); });
            shell::add_exit_step(save_usage);
            shell::exit_process(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_usage_file(), fmt::format(R"({{"week":{},"words":3}})", week));
}

TEST_F(UsageInDataFolder, UnreadableFileIsZero) {
    std::filesystem::create_directories(usage_path());  // a folder where the file should be
    EXPECT_EQ(load_usage(), Usage{});
}

}  // namespace
}  // namespace murmo
