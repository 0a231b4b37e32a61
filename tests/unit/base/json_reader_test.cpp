// The JSON reader every outside text goes through: its nesting bound, the
// checks before the library sees a text, and a document that is the one the
// library itself would build, with the same events for the observer.
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonNesting, CountsOnlyTheBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t max_levels;
        bool within;
    };
    const std::vector<Case> cases = {
        {"", 0, true},
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {R"({"a":[{"b":[]}]})", 4, true},
        {R"({"a":[{"b":[]}]})", 3, false},
        {"[[],[],{},[]]", 2, true},  // siblings, not levels
        {R"(["[[[[{{{{"])", 1, true},
        {R"(["\"[[[["])", 1, true},       // an escaped quote does not end the string
        {R"(["\\\"[[[["])", 1, true},     // nor does one after an escaped backslash
        {R"(["\\",[[]]])", 2, false},     // an escaped backslash does not hide the quote after it
        {R"({"k\\\\":[[]]})", 2, false},  // nor do two
        {R"(["[[[[)", 1, true},           // a string left open: the reader refuses it
        {"]]]][[", 2, true},              // closing brackets too many do not make room
        {"]]][[[", 2, false},
        {nested(kMaxJsonNesting), kMaxJsonNesting, true},
        {nested(kMaxJsonNesting + 1), kMaxJsonNesting, false},
        {std::string(4 * 1024 * 1024, '['), kMaxJsonNesting, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_nesting_within(c.text, c.max_levels), c.within)
            << c.text << " within " << c.max_levels;
    }
}

// The library's own reader is the reference for every document it accepts.
TEST(ReadJsonDocument, BuildsWhatTheLibraryBuilds) {
    const std::vector<std::string> texts = {
        "null",
        " true ",
        "18446744073709551615",
        "-9223372036854775808",
        "1.5e3",
        R"("a\"b\\c\u00e9\ud83d\ude00")",
        "[]",
        "{}",
        R"({"z":1,"a":[true,null,{"k":"v","k":"w"}],"m":{"n":[[],{}]}})",
        R"([{"id":"a","termo":"x","frequencia":-2},["b","y",3]])",
        "[" + nested(kMaxJsonNesting - 1) + "]",
    };
    for (const std::string& text : texts) {
        const std::optional<json> read = read_json_document<json>(text);
        ASSERT_TRUE(read) << text;
        const json reference = json::parse(text);
        EXPECT_EQ(*read, reference) << text;
        EXPECT_EQ(read->dump(), reference.dump()) << text;  // the kinds of number too

        const std::optional<ordered_json> ordered = read_json_document<ordered_json>(text);
        ASSERT_TRUE(ordered) << text;
        EXPECT_EQ(ordered->dump(), ordered_json::parse(text).dump()) << text;  // the members' order too
    }
}

TEST(ReadJsonDocument, RefusesWhatIsNotOneJsonValue) {
    const std::vector<std::string> texts = {
        "",
        " ",
        "[1,]",
        "[1] [2]",
        "{} x",
        "[1] // comment",
        "/* comment */ [1]",
        "\xEF\xBB\xBF[1]",
        std::string("[1]\0", 4),
        std::string("[\"a\0b\"]", 7),
        "[\"\xC3\"]",
        "1e400",
        "{'a':1}",
        nested(kMaxJsonNesting + 1),
        R"({"a":)" + nested(kMaxJsonNesting) + "}",
        std::string(100'000, '['),
    };
    for (const std::string& text : texts) {
        EXPECT_FALSE(read_json_document<json>(text)) << text;
        EXPECT_FALSE(read_json_document<ordered_json>(text)) << text;
    }
}

struct SeenEvent {
    int depth;
    json::parse_event_t event;
    std::string name;  // for a member name

    bool operator==(const SeenEvent&) const = default;
};

// The observer's events are the library's callback events for containers
// and member names, with the same depths: the rules built on them (a name
// repeated at the top, in an element of the top array) mean the same.
TEST(ReadJsonDocument, ObserverSeesTheLibrarysEvents) {
    const std::string text = R"({"a":[1,{"b":{"c":[]}}],"d":{},"a":[[{"e":null}]]})";
    const auto recorder = [](std::vector<SeenEvent>& seen) {
        return [&seen](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::value) return true;
            seen.push_back(
                {depth, event, event == json::parse_event_t::key ? parsed.get<std::string>() : ""});
            return true;
        };
    };
    std::vector<SeenEvent> ours;
    std::vector<SeenEvent> library;
    ASSERT_TRUE(read_json_document<json>(text, recorder(ours)));
    ASSERT_FALSE(json::parse(text, recorder(library)).is_discarded());
    EXPECT_EQ(ours.size(), 24U);
    EXPECT_EQ(ours, library);

    // Refusing at any event refuses the whole text.
    for (std::size_t refused_at = 0; refused_at < ours.size(); ++refused_at) {
        std::size_t count = 0;
        const auto refuse = [&](int, json::parse_event_t event, json&) {
            return event == json::parse_event_t::value || count++ != refused_at;
        };
        EXPECT_FALSE(read_json_document<json>(text, refuse)) << "refused at event " << refused_at;
    }
}

}  // namespace
}  // namespace murmo
