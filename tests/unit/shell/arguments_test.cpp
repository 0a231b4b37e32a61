// The readers of a call's arguments, shared by the built-in operations and
// the program's own commands.
#include "shell/arguments.h"

#include <gtest/gtest.h>

namespace murmo::shell {
namespace {

using json = nlohmann::ordered_json;

// Each reader returns a result, which the outer star unwraps; for the optional readers an optional
// is inside. A wrong type is therefore an error, while an absent argument is a successful empty
// value.
TEST(Arguments, OptionalAndBooleanReading) {
    const Invocation call{"go_idle_window",
                          json{{"flag", true}, {"text", ""}, {"none", nullptr}, {"number", 1}}, "main",
                          nullptr};
    EXPECT_EQ(*required_bool(call, "flag"), true);
    EXPECT_EQ(*optional_bool(call, "flag"), std::optional<bool>(true));
    EXPECT_EQ(*optional_bool(call, "absent"), std::nullopt);
    // For an optional argument, null means the same as absent. The required reader below tells
    // them apart: an absent key is "ausente", a null is a value of the wrong type.
    EXPECT_EQ(*optional_bool(call, "none"), std::nullopt);
    EXPECT_EQ(optional_bool(call, "text").error(),
              argument_error("go_idle_window", "text", "esperava um booleano"));
    EXPECT_EQ(required_bool(call, "absent").error(), argument_error("go_idle_window", "absent", "ausente"));
    EXPECT_EQ(required_bool(call, "none").error(),
              argument_error("go_idle_window", "none", "esperava um booleano"));
    EXPECT_EQ(*optional_text(call, "text"), std::optional<std::string>(""));  // empty counts as present
    EXPECT_EQ(optional_text(call, "number").error(),
              argument_error("go_idle_window", "number", "esperava um texto"));
}

// Covers both ends of the unsigned 64-bit range and the values just outside the accepted kind.
TEST(Arguments, UnsignedReading) {
    // "big" is the largest unsigned 64-bit value, so a reader that went through a signed integer
    // or a double would not return it unchanged.
    const json args = {{"zero", 0},      {"big", 18446744073709551615ULL},
                       {"negative", -1}, {"real", 1.5},
                       {"text", "1"},    {"none", nullptr}};
    EXPECT_EQ(*unsigned_argument(args, "plugin:event|listen", "zero"), 0U);
    EXPECT_EQ(*unsigned_argument(args, "plugin:event|listen", "big"), 18446744073709551615ULL);
    const std::string expected = "esperava um número inteiro não negativo";
    // Nothing is converted: "1" as text is refused like -1 and 1.5, and null counts as a wrong
    // type here, not as absent.
    for (const char* key : {"negative", "real", "text", "none"}) {
        EXPECT_EQ(unsigned_argument(args, "plugin:event|listen", key).error(),
                  argument_error("plugin:event|listen", key, expected))
            << key;
    }
    EXPECT_EQ(unsigned_argument(args, "plugin:event|listen", "absent").error(),
              argument_error("plugin:event|listen", "absent", "ausente"));
    // Arguments that are not an object hold no keys, so the key is reported as absent instead of
    // the lookup failing.
    EXPECT_EQ(unsigned_argument(json::array(), "plugin:event|listen", "zero").error(),
              argument_error("plugin:event|listen", "zero", "ausente"));
}

}  // namespace
}  // namespace murmo::shell
