// The orb's placement arithmetic, the position file's strict reader and its
// writer, against real files in a throw-away home folder.
#include "commands/overlay_position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "unit/config/config_test_support.h"

namespace murmo::shell {

// Stands in the position's own namespace so that argument-dependent lookup finds it from inside
// GoogleTest's templates and from std::optional's comparison. Defined in the test's unnamed
// namespace it would not be seen there.
inline bool operator==(const PhysicalPosition& a, const PhysicalPosition& b) {
    return a.x == b.x && a.y == b.y;
}

// Found by the same lookup when an expectation fails; without it GoogleTest would print the raw
// bytes of the position instead of its coordinates.
inline std::ostream& operator<<(std::ostream& out, const PhysicalPosition& position) {
    return out << "(" << position.x << ", " << position.y << ")";
}

}  // namespace murmo::shell

namespace murmo::commands {
namespace {

namespace fs = std::filesystem;
using shell::Monitor;
using shell::PhysicalPosition;

constexpr int32_t kMaxI32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinI32 = std::numeric_limits<int32_t>::min();
constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Takes the mutex that belongs to the global, because the overlapping-writers test calls this from
// many threads at once.
void set_saved(std::optional<PhysicalPosition> position) {
    std::lock_guard lock(saved_overlay_position.mutex);
    saved_overlay_position.position = position;
}

// Returns a copy made under the lock, so the caller can compare it after the lock is gone.
std::optional<PhysicalPosition> saved() {
    std::lock_guard lock(saved_overlay_position.mutex);
    return saved_overlay_position.position;
}

// The saved place is a global that outlives a single test. It is emptied before and after each
// one, so a test that sets nothing starts from "no saved place" in whatever order the tests run.
class OverlayPosition : public ::testing::Test {
  protected:
    void SetUp() override { set_saved(std::nullopt); }
    void TearDown() override { set_saved(std::nullopt); }
};

// ---- The orb's side -------------------------------------------------------------

TEST(OrbSize, IsTwoHundredTimesTheScaleWithTheFractionDropped) {
    // The product is cut, not rounded: 1.333 gives 266.6 and so 266, and 0.999 gives 199.8 and so
    // 199. 21474836 times 200 is 4294967200, which still fits in 32 unsigned bits, while larger
    // products stop at the maximum. Negative scales and NaN give 0.
    const std::vector<std::pair<double, uint32_t>> cases = {
        {1.0, 200},      {1.25, 250},          {1.5, 300},     {1.75, 350},
        {1.333, 266},    {2.0, 400},           {0.999, 199},   {0.0, 0},
        {-1.0, 0},       {-0.001, 0},          {kNaN, 0},      {21474836.0, 4294967200U},
        {1e12, kMaxU32}, {kInfinity, kMaxU32}, {-kInfinity, 0}};
    for (const auto& [scale, side] : cases) {
        EXPECT_EQ(orb_size(scale), side) << "scale " << scale;
    }
}

TEST(Saturation, TruncatesTowardZeroAndStopsAtTheRange) {
    EXPECT_EQ(saturating_i32(-0.9), 0);
    EXPECT_EQ(saturating_i32(-1.9), -1);
    EXPECT_EQ(saturating_i32(2.9), 2);
    EXPECT_EQ(saturating_i32(kNaN), 0);
    EXPECT_EQ(saturating_i32(1e300), kMaxI32);
    EXPECT_EQ(saturating_i32(-1e300), kMinI32);
    EXPECT_EQ(saturating_i32(kInfinity), kMaxI32);
    EXPECT_EQ(saturating_i32(-kInfinity), kMinI32);
    // Just past the range on paper, but dropping the fraction lands exactly on the limit, so
    // truncation and saturation have to agree here and in the next line.
    EXPECT_EQ(saturating_i32(2147483647.9), kMaxI32);
    EXPECT_EQ(saturating_i32(-2147483648.9), kMinI32);
    EXPECT_EQ(saturating_u32(-5.0), 0U);
    EXPECT_EQ(saturating_u32(4294967295.5), kMaxU32);
}

// ---- The idle orb's place ------------------------------------------------------------

struct PlacementCase {
    // Shown when a row fails; the rows share one loop, so this is what tells them apart.
    const char* name;
    uint32_t width;
    uint32_t height;
    double scale;
    // Empty means the default place is computed; a value is clamped to the monitor instead.
    std::optional<PhysicalPosition> saved;
    PhysicalPosition expected;
};

TEST_F(OverlayPosition, IdlePositionOverMonitorSizesScalesAndSavedPlaces) {
    // The default centres the orb and leaves 40 times the scale below it: on 1920x1080 at scale 1,
    // x is (1920 - 200) / 2 = 860 and y is 1080 - 200 - 40 = 840. At 1.333, y is 1080 - 266 -
    // 53.32 = 760.68, cut to 760. A saved place ignores the margin and is held between 0 and the
    // monitor size less the orb, here 1720 and 880. At the huge scale the orb's side is
    // 4294967295, so x is (1920 - 4294967295) / 2 = -2147482687.5, cut toward zero.
    const std::vector<PlacementCase> cases = {
        {"full HD, no saved place", 1920, 1080, 1.0, std::nullopt, {860, 840}},
        {"1440p at 1.25", 2560, 1440, 1.25, std::nullopt, {1155, 1140}},
        {"4K at 2", 3840, 2160, 2.0, std::nullopt, {1720, 1680}},
        {"1.333: orb 266, margin 53.32", 1920, 1080, 1.333, std::nullopt, {827, 760}},
        {"1.75: orb 350, margin 70", 1366, 768, 1.75, std::nullopt, {508, 348}},
        // Smaller than the orb: the default goes negative, as computed.
        {"monitor smaller than the orb", 150, 100, 1.0, std::nullopt, {-25, -140}},
        {"saved inside", 1920, 1080, 1.0, PhysicalPosition{300, 400}, {300, 400}},
        {"saved past the right and above", 1920, 1080, 1.0, PhysicalPosition{5000, -20}, {1720, 0}},
        {"saved left and below", 1920, 1080, 1.0, PhysicalPosition{-30, 5000}, {0, 880}},
        {"saved on the limit", 1920, 1080, 1.0, PhysicalPosition{1720, 880}, {1720, 880}},
        {"saved, monitor smaller than the orb", 150, 100, 1.0, PhysicalPosition{40, 40}, {0, 0}},
        {"saved extremes", 1920, 1080, 1.0, PhysicalPosition{kMaxI32, kMinI32}, {1720, 0}},
        // The room beside the orb, read as a signed number, is negative: 0.
        {"saved, room beyond the signed range", kMaxU32, kMaxU32, 1.0, PhysicalPosition{10, 10}, {0, 0}},
        {"no saved place, huge monitor", kMaxU32, kMaxU32, 1.0, std::nullopt, {2147483547, kMaxI32}},
        // A NaN scale gives a 0 orb and a NaN margin, which counts as 0.
        {"NaN scale", 1920, 1080, kNaN, std::nullopt, {960, 0}},
        {"huge scale", 1920, 1080, 1e300, std::nullopt, {-2147482687, kMinI32}},
        {"negative huge scale", 1920, 1080, -1e300, std::nullopt, {960, kMaxI32}},
    };
    for (const PlacementCase& test : cases) {
        set_saved(test.saved);
        // The orb is square, so one side serves as both width and height, and it comes from the
        // same scale that sets the margin.
        const uint32_t side = orb_size(test.scale);
        EXPECT_EQ(idle_orb_position(test.width, test.height, test.scale, side, side), test.expected)
            << test.name;
        // Reading the saved place never changes it.
        EXPECT_EQ(saved(), test.saved) << test.name;
    }
}

TEST_F(OverlayPosition, PlacesOnTheMonitorItIsOnAndStoresRelativeToIt) {
    // A monitor is given by its origin on the desktop, its size and its scale. Origins may be
    // negative, as for a screen to the left of and above the primary one.
    const Monitor primary{{0, 0}, {1920, 1080}, 1.0};
    const Monitor right{{1920, 0}, {2560, 1440}, 1.25};
    const Monitor left_above{{-1280, -1024}, {1280, 1024}, 1.0};
    // The origin sits 100 pixels from both ends of the signed range, so adding a normal offset
    // overflows in x but still fits in y.
    const Monitor far_away{{kMaxI32 - 100, kMinI32 + 100}, {1920, 1080}, 1.0};

    EXPECT_EQ(idle_orb_position(primary, {200, 200}), (PhysicalPosition{860, 840}));
    // This overload adds the monitor's origin to the relative place: (2560 - 250) / 2 = 1155
    // across, moved right by 1920.
    EXPECT_EQ(idle_orb_position(right, {250, 250}), (PhysicalPosition{1920 + 1155, 1140}));
    EXPECT_EQ(idle_orb_position(left_above, {200, 200}), (PhysicalPosition{-1280 + 540, -1024 + 784}));
    // Desktop coordinates saturate instead of wrapping.
    EXPECT_EQ(idle_orb_position(far_away, {200, 200}), (PhysicalPosition{kMaxI32, kMinI32 + 100 + 840}));

    // An orb left at (2500, 300) on the right-hand monitor is stored as
    // (580, 300) and placed back there, not clamped onto the primary one.
    const PhysicalPosition stored = monitor_relative_position(right, {2500, 300});
    // Only the origin is subtracted: 2500 - 1920 = 580. The scale plays no part.
    EXPECT_EQ(stored, (PhysicalPosition{580, 300}));
    set_saved(stored);
    EXPECT_EQ(idle_orb_position(right, {250, 250}), (PhysicalPosition{2500, 300}));
    // Past the monitor's right edge it stays on that monitor.
    set_saved(monitor_relative_position(right, {5000, 300}));
    // 5000 - 1920 = 3080 is stored as it is. The clamp comes at placement, to 2560 - 250 = 2310,
    // and the origin is then added again.
    EXPECT_EQ(idle_orb_position(right, {250, 250}), (PhysicalPosition{1920 + 2560 - 250, 300}));
    // The same stored place on another monitor is relative to that one.
    set_saved(PhysicalPosition{100, 100});
    // -1280 + 100 = -1180 and -1024 + 100 = -924.
    EXPECT_EQ(idle_orb_position(left_above, {200, 200}), (PhysicalPosition{-1180, -924}));

    EXPECT_EQ(monitor_relative_position(left_above, {-1000, -1000}), (PhysicalPosition{280, 24}));
    // Subtracting the far origin leaves the signed range on both axes, in opposite directions, so
    // each coordinate stops at its own end.
    EXPECT_EQ(monitor_relative_position(far_away, {kMinI32, kMaxI32}), (PhysicalPosition{kMinI32, kMaxI32}));
    // The conversion back to the desktop saturates as well: 1920 plus the maximum stays the
    // maximum.
    EXPECT_EQ(desktop_position(right, {kMaxI32, 0}), (PhysicalPosition{kMaxI32, 0}));
}

// ---- The program's own placements -----------------------------------------------

TEST(ProgrammaticPositions, KeepsTheLastEightOldestFirst) {
    // One more than is kept, so the first entry must fall out. It also pushes out whatever was
    // remembered before, as nothing resets this list.
    for (int32_t i = 1; i <= 9; ++i) {
        remember_overlay_position({i, -i});
    }
    const std::vector<PhysicalPosition> kept = remembered_overlay_positions();
    ASSERT_EQ(kept.size(), kProgrammaticPositionsKept);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Entry 1 was dropped, so index 0 holds (2, -2) and index 7 holds (9, -9). The opposite
        // signs would show swapped coordinates.
        EXPECT_EQ(kept[i], (PhysicalPosition{static_cast<int32_t>(i) + 2, -static_cast<int32_t>(i) - 2}));
    }
}

// ---- The position file ----------------------------------------------------------------

TEST(OverlayFileText, IsCompactWithXThenY) {
    EXPECT_EQ(overlay_position_text({-30, 50}), R"({"x":-30,"y":50})");
    EXPECT_EQ(overlay_position_text({kMinI32, kMaxI32}), R"({"x":-2147483648,"y":2147483647})");
    // Feeds the writer's text to the reader, so that the two cannot drift apart at the ends of the
    // range.
    EXPECT_EQ(parse_overlay_position(overlay_position_text({kMinI32, kMaxI32})),
              (PhysicalPosition{kMinI32, kMaxI32}));
}

struct FileCase {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL byte inside its length.
    std::string text;
    // Empty means the text must be refused as a whole; there is no partly read position.
    std::optional<PhysicalPosition> expected;
};

TEST(OverlayFileReader, AcceptsIntegerMembersAndRefusesEverythingElse) {
    // Large integers keep their low 32 bits: 4294967396 is 2^32 + 100 and gives 100, while
    // 9223372036854775807 has all its low bits set and gives -1. A repeated member takes its last
    // value, but a wrong kind in any repetition refuses the text, as in the case with x first 1
    // and then true. The NUL case passes length 14, since the object alone is 13 bytes and a plain
    // literal would be cut at the NUL.
    const std::vector<FileCase> cases = {
        {"as written", R"({"x":-30,"y":50})", PhysicalPosition{-30, 50}},
        {"other order, extra member", R"({"y":50,"x":-30,"visible":true})", PhysicalPosition{-30, 50}},
        {"extra nested members", R"({"x":1,"meta":{"x":"no","y":[1,2]},"y":2})", PhysicalPosition{1, 2}},
        {"blanks around", " \t\r\n{ \"x\" : 7 ,\n\"y\" : 8 }\r\n\t ", PhysicalPosition{7, 8}},
        {"negative zero", R"({"x":-0,"y":0})", PhysicalPosition{0, 0}},
        {"last of a repeated member", R"({"x":1,"x":2,"y":3})", PhysicalPosition{2, 3}},
        {"low 32 bits of a large integer", R"({"x":4294967396,"y":-4294967396})",
         PhysicalPosition{100, -100}},
        {"signed 64-bit extremes", R"({"x":9223372036854775807,"y":-9223372036854775808})",
         PhysicalPosition{-1, 0}},
        {"beyond signed 64 bits", R"({"x":9223372036854775808,"y":1})", std::nullopt},
        {"beyond 64 bits", R"({"x":1,"y":123456789012345678901234567890})", std::nullopt},
        {"fraction", R"({"x":100.0,"y":50})", std::nullopt},
        {"exponent", R"({"x":1e2,"y":50})", std::nullopt},
        {"text number", R"({"x":"100","y":50})", std::nullopt},
        {"null member", R"({"x":null,"y":50})", std::nullopt},
        {"array member", R"({"x":[1],"y":50})", std::nullopt},
        {"object member", R"({"x":{"v":1},"y":50})", std::nullopt},
        {"integer then wrong kind", R"({"x":1,"y":2,"x":true})", std::nullopt},
        {"missing y", R"({"x":1})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"array", "[1,2]", std::nullopt},
        {"bare number", "5", std::nullopt},
        {"empty", "", std::nullopt},
        {"trailing text", R"({"x":1,"y":2}x)", std::nullopt},
        {"second value", R"({"x":1,"y":2}{})", std::nullopt},
        {"trailing comma", R"({"x":1,"y":2,})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"x\":1,\"y\":2}", std::nullopt},
        {"NUL after the object", std::string("{\"x\":1,\"y\":2}\0", 14), std::nullopt},
        {"not UTF-8", "{\"x\":1,\"y\":2,\"n\":\"\xff\"}", std::nullopt},
        {"vertical tab after", "{\"x\":1,\"y\":2}\v", std::nullopt},
        {"comment", "{\"x\":1,\"y\":2} // here", std::nullopt},
    };
    for (const FileCase& test : cases) {
        EXPECT_EQ(parse_overlay_position(test.text), test.expected) << test.name;
    }
}

// Inherits the reset of the saved place. GoogleTest builds a new fixture object for each test, so
// each one also gets its own home folder.
class OverlayFile : public OverlayPosition {
  protected:
    // The load and write functions take no path, so these tests rely on them resolving to this
    // same file.
    fs::path file() const { return home_.data_dir() / "overlay.json"; }
    testing::TempHome home_;
};

TEST_F(OverlayFile, LoadFillsTheSavedPlaceOnlyFromAReadableFile) {
    load_overlay_position();  // no file
    EXPECT_EQ(saved(), std::nullopt);

    // Nothing has been written yet, so the folder has to be made by hand before the test can place
    // a file in it.
    fs::create_directories(file().parent_path());
    testing::write_text(file(), R"({"x":100.0,"y":50})");
    load_overlay_position();
    // The fraction in x makes the reader refuse the file, although y is usable; the place stays
    // empty rather than half filled.
    EXPECT_EQ(saved(), std::nullopt);

    // Another member order, an unknown member and a final newline do not matter to the loader.
    testing::write_text(file(), "{\"y\":50,\"x\":-30,\"pinned\":false}\n");
    load_overlay_position();
    EXPECT_EQ(saved(), (PhysicalPosition{-30, 50}));
}

TEST_F(OverlayFile, WriterCreatesThePrivateFolderAndWritesTheSavedPlace) {
    write_overlay_position();  // nothing saved: nothing written
    EXPECT_FALSE(fs::exists(file()));

    set_saved(PhysicalPosition{-30, 50});
    write_overlay_position();
    EXPECT_EQ(testing::read_text(file()), R"({"x":-30,"y":50})");
    // Only the owner may read or write the file, and only the owner may enter the folder.
    EXPECT_EQ(testing::file_mode(file()), 0600U);
    EXPECT_EQ(testing::file_mode(file().parent_path()), 0700U);

    // Read back at the next start, unchanged.
    set_saved(std::nullopt);
    // The place was cleared just before, so the value checked next can only have come from the
    // file.
    load_overlay_position();
    EXPECT_EQ(saved(), (PhysicalPosition{-30, 50}));
}

// Savers that overlap must leave the newest position in the file, whole:
// each one reads the position only when its turn to write has come.
TEST_F(OverlayFile, OverlappingWritersEndWithTheNewestPosition) {
    constexpr int kWriters = 16;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([i, round] {
                // Setting and writing are two separate steps, so another thread can set its place
                // between them. If A sets, B sets and writes, and A writes last, the file must
                // still hold B's place. A writer that kept the value it had set itself would put
                // the file back to the older one.
                set_saved(PhysicalPosition{round * 100 + i, -i});
                write_overlay_position();
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
        // Which thread sets last is up to the scheduler, so the expected text comes from the
        // shared place once all writers are joined, not from a fixed number.
        const std::optional<PhysicalPosition> newest = saved();
        // Must hold before the value is dereferenced in the next check.
        ASSERT_TRUE(newest);
        ASSERT_EQ(testing::read_text(file()), overlay_position_text(*newest)) << "round " << round;
    }
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file().parent_path())) {
        ++entries;
    }
    // After 320 writes the folder holds the position file alone.
    EXPECT_EQ(entries, 1U);
}

}  // namespace
}  // namespace murmo::commands
