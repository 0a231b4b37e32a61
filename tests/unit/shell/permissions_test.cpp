// The grant check: which page calls pass, and the exact refusal texts.
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace murmo::shell {
namespace {

// The labels the program's grants name. The tests below run their cases from both, so a grant
// given to just one window would fail.
constexpr std::string_view kWindows[] = {"main", "overlay"};

TEST(GrantTable, BothWindowsGetTheSameLocalGrants) {
    PagePermissions permissions = program_page_permissions();
    // 92 operations of the shell's modules and the three global-shortcut ones.
    EXPECT_EQ(permissions.allowed.size(), 95U);
    EXPECT_TRUE(permissions.denied.empty());
    // With this off, names without the "plugin:" prefix skip the table entirely. Turning it on
    // would refuse the program's own commands, as none of them has an entry here.
    EXPECT_FALSE(permissions.own_commands_governed);
    for (const auto& [name, grants] : permissions.allowed) {
        EXPECT_TRUE(name.starts_with("plugin:")) << name;
        // Stops the test when the count is wrong, because the next lines read the first grant.
        ASSERT_EQ(grants.size(), 1U) << name;
        EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main", "overlay"})) << name;
        EXPECT_TRUE(grants[0].local_origin) << name;
    }
}

TEST(GrantCheck, OperationsThePagesUsePassFromBothWindows) {
    PagePermissions permissions = program_page_permissions();
    for (std::string_view name :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|minimize",
          "plugin:window|set_focusable", "plugin:window|set_ignore_cursor_events",
          "plugin:window|outer_position", "plugin:window|start_dragging", "plugin:window|set_position",
          "plugin:window|show", "plugin:shell|open", "plugin:global-shortcut|register"}) {
        for (std::string_view window : kWindows) {
            // An empty result means the call may pass; a refusal comes back as the text to answer
            // with. The last argument says whether the call comes from a local origin, which these
            // grants require.
            EXPECT_EQ(refuse_call(permissions, name, window, true), std::nullopt)
                << name << " from " << window;
        }
    }
}

TEST(GrantCheck, UngrantedOperationsAreRefusedWithTheirFullName) {
    PagePermissions permissions = program_page_permissions();
    // Besides operations without a grant, the list holds malformed names: no operation, the bare
    // prefix, a trailing space and a capital letter. Names are matched exactly, with no trimming
    // or case folding, and the refusal repeats them as they were sent.
    for (std::string_view name :
         {"plugin:window|close", "plugin:window|destroy", "plugin:window|set_focus",
          "plugin:window|unminimize", "plugin:window|set_always_on_top",
          "plugin:window|start_resize_dragging", "plugin:image|new", "plugin:webview|create_webview",
          "plugin:updater|check", "plugin:autostart|enable", "plugin:notification|notify", "plugin:window",
          "plugin:", "plugin:window|minimize ", "plugin:Window|minimize"}) {
        for (std::string_view window : kWindows) {
            EXPECT_EQ(refuse_call(permissions, name, window, true),
                      "Command " + std::string(name) + " not allowed by ACL")
                << name << " from " << window;
        }
    }
}

TEST(GrantCheck, OwnCommandsAreNotGovernedFromAnyWindow) {
    PagePermissions permissions = program_page_permissions();
    // An unknown command and even an empty name pass here. Whether a command exists is settled
    // later by the program's handler, so this check passing says nothing about that.
    for (std::string_view name :
         {"install_update", "get_config_status", "go_idle_window", "no_such_command", ""}) {
        for (std::string_view window : {"main", "overlay", "elsewhere"}) {
            EXPECT_EQ(refuse_call(permissions, name, window, true), std::nullopt)
                << name << " from " << window;
        }
    }
}

TEST(GrantCheck, CallerWindowAndOriginDecideNotTheName) {
    PagePermissions permissions = program_page_permissions();
    // The operation is granted, and each call breaks one condition: an unknown window, an empty
    // label, then a known window with a foreign origin. A filled result is a refusal.
    EXPECT_TRUE(refuse_call(permissions, "plugin:window|minimize", "settings", true));
    EXPECT_TRUE(refuse_call(permissions, "plugin:window|minimize", "", true));
    EXPECT_TRUE(refuse_call(permissions, "plugin:window|minimize", "main", false));
}

TEST(GrantCheck, DenialWinsAndGovernedOwnCommandsAreLookedUp) {
    PagePermissions permissions;
    // The wildcard grants hide to any window while the denial further down names a window that is
    // not calling. The call from main is still refused, so a denial cannot be narrowed by listing
    // windows in it.
    permissions.allowed["plugin:window|hide"] = {PageGrant{{"*"}, true}};
    // Window names in a grant are glob patterns: "ma?n" lets main through and leaves overlay out.
    permissions.allowed["plugin:window|show"] = {PageGrant{{"ma?n"}, true}};
    permissions.denied["plugin:window|hide"] = {PageGrant{{"nobody"}, true}};
    // A denial needs only the origin to match, whatever its windows say.
    EXPECT_EQ(refuse_call(permissions, "plugin:window|hide", "main", true),
              "Command plugin:window|hide not allowed by ACL");
    EXPECT_EQ(refuse_call(permissions, "plugin:window|show", "main", true), std::nullopt);
    EXPECT_TRUE(refuse_call(permissions, "plugin:window|show", "overlay", true));

    // Once own commands are governed they need an entry of their own. get_usage has none, so it
    // now gets the same refusal as an ungranted plugin operation.
    permissions.own_commands_governed = true;
    EXPECT_EQ(refuse_call(permissions, "get_usage", "main", true), "Command get_usage not allowed by ACL");
}

TEST(GlobMatch, Patterns) {
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    // A pattern has to cover the whole text; "*" stands for zero or more characters and "?" for
    // exactly one. "*a*a" against "banana" needs backtracking: taking the second "a" at index 3
    // leaves "na" over, so the second star has to grow until the "a" at index 5 ends the text.
    const Case cases[] = {
        {"main", "main", true},    {"main", "mains", false},   {"main", "mai", false},
        {"*", "", true},           {"*", "overlay", true},     {"over*", "overlay", true},
        {"*lay", "overlay", true}, {"o*l*y", "overlay", true}, {"o*x*y", "overlay", false},
        {"m?in", "main", true},    {"m?in", "min", false},     {"", "", true},
        {"", "main", false},       {"**", "main", true},       {"*a*a", "banana", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

TEST(PluginModule, NameBetweenPrefixAndBar) {
    // Without a bar the module is everything after the prefix. An empty result has two causes, an
    // empty module name and a name without the prefix, so callers cannot tell these apart from the
    // result alone.
    EXPECT_EQ(plugin_module("plugin:window|minimize"), "window");
    EXPECT_EQ(plugin_module("plugin:global-shortcut|register"), "global-shortcut");
    EXPECT_EQ(plugin_module("plugin:window"), "window");
    EXPECT_EQ(plugin_module("plugin:|x"), "");
    EXPECT_EQ(plugin_module("get_usage"), "");
}

}  // namespace
}  // namespace murmo::shell
