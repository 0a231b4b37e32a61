#include "logging/filter.h"

#include <gtest/gtest.h>

namespace murmo::logging {
namespace {

struct FilterCase {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool passes;
};

TEST(Filter, DecidesEachRecord) {
    const FilterCase cases[] = {
        // One target only: everything else is dropped, errors included.
        FilterCase{"murmo_lib::audio=debug", Level::Debug, kAudio, true},
        FilterCase{"murmo_lib::audio=debug", Level::Trace, kAudio, false},
        FilterCase{"murmo_lib::audio=debug", Level::Error, kLib, false},
        FilterCase{"murmo_lib::audio=debug", Level::Error, kConfig, false},
        // A level alone covers every target.
        FilterCase{"debug", Level::Debug, kHotkey, true},
        FilterCase{"debug", Level::Trace, kHotkey, false},
        FilterCase{"info", Level::Info, kLib, true},
        FilterCase{"info", Level::Debug, kLib, false},
        FilterCase{"info", Level::Error, "some_library::module", true},
        FilterCase{"DeBuG", Level::Debug, kLib, true},
        FilterCase{"off", Level::Error, kLib, false},
        // The longest matching target decides, in either order.
        FilterCase{"warn,murmo_lib=error,murmo_lib::audio=debug", Level::Debug, kAudio, true},
        FilterCase{"warn,murmo_lib=error,murmo_lib::audio=debug", Level::Warn, kConfig, false},
        FilterCase{"warn,murmo_lib=error,murmo_lib::audio=debug", Level::Error, kConfig, true},
        FilterCase{"warn,murmo_lib=error,murmo_lib::audio=debug", Level::Warn, "other", true},
        FilterCase{"murmo_lib::audio=info,murmo_lib=off", Level::Info, kAudio, true},
        FilterCase{"murmo_lib::audio=info,murmo_lib=off", Level::Error, kLib, false},
        // A bare target name wants that target in full.
        FilterCase{"murmo_lib::vad", Level::Trace, kVad, true},
        FilterCase{"murmo_lib::vad", Level::Error, kLib, false},
        FilterCase{"murmo_lib::vad=", Level::Trace, kVad, true},
        // Unreadable pieces are left out; the rest stays in force.
        FilterCase{"x=bogus,murmo_lib=debug", Level::Debug, kLib, true},
        FilterCase{"a=b=c,warn", Level::Warn, kLib, true},
        FilterCase{"a=b=c,warn", Level::Info, kLib, false},
        // Blanks around pieces, names and levels do not matter.
        FilterCase{" murmo_lib::audio = debug , error ", Level::Debug, kAudio, true},
        FilterCase{" murmo_lib::audio = debug , error ", Level::Warn, kLib, false},
        FilterCase{" murmo_lib::audio = debug , error ", Level::Error, kLib, true},
        // A later directive for the same target replaces the earlier one.
        FilterCase{"debug,warn", Level::Info, kLib, false},
        // Without any usable directive, errors pass and nothing else.
        FilterCase{"", Level::Error, kLib, true},
        FilterCase{"", Level::Warn, kLib, false},
        FilterCase{",, ,", Level::Error, kConfig, true},
        FilterCase{"x=bogus,a=b=c", Level::Error, kLib, true},
        FilterCase{"x=bogus,a=b=c", Level::Warn, kLib, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter_allows(parse_filter(c.filter), c.level, c.target), c.passes)
            << "filter \"" << c.filter << "\", level " << static_cast<int>(c.level) << ", target "
            << c.target;
    }
}

TEST(Filter, MaximumIsTheMostVerboseDirective) {
    struct Case {
        std::string_view filter;
        Level expected;
    };
    for (const auto& c : {Case{"info", Level::Info}, Case{"murmo_lib::audio=debug", Level::Debug},
                          Case{"", Level::Error}, Case{"garbage=", Level::Trace}, Case{"off", Level::Off},
                          Case{"error,murmo_lib::vad=warn", Level::Warn}}) {
        EXPECT_EQ(most_verbose_level(parse_filter(c.filter)), c.expected) << c.filter;
    }
}

}  // namespace
}  // namespace murmo::logging
