// The weekly usage: Monday-based UTC weeks and the strict "usage.json" reader.
#include "hotkey/usage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/paths.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::uint64_t kDaySeconds = 86400;
// The Monday before 1970-01-01 is day -3, wrapped in unsigned arithmetic.
constexpr std::uint64_t kWeekBeforeEpoch = 0 - std::uint64_t{3};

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
        {0, kWeekBeforeEpoch, "Thu 1970-01-01"},
        {3, kWeekBeforeEpoch, "Sun 1970-01-04"},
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

TEST_F(UsageInDataFolder, UnreadableFileIsZero) {
    std::filesystem::create_directories(usage_path());  // a folder where the file should be
    EXPECT_EQ(load_usage(), Usage{});
}

}  // namespace
}  // namespace murmo
