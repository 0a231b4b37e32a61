/*
 * Decides whether a page's call to a named operation may go on. program_page_permissions expands a
 * compact grant table into a map keyed by full names such as "plugin:window|minimize", and
 * refuse_call checks a call against such a map by name, origin and window label. A denial
 * outweighs a grant, and a governed name without a grant is refused. No state is kept here: the
 * outcome depends on the arguments alone.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <array>

namespace murmo::shell {
namespace {

// One row of the table. A module may have several rows, as "window" does; they add up, because
// each operation becomes a key of its own.
struct ModuleGrants {
    std::string_view module;
    std::string_view operations;  // separated by blanks
};

// The window operations the pages need and nothing that would let a page
// close, create, focus or re-frame windows on its own.
constexpr std::array<ModuleGrants, 10> kGrantTable = {{
    {"app",
     "name version identifier bundle_type supports_multiple_windows register_listener remove_listener "
     "shell_version"},
    {"event", "listen unlisten emit emit_to"},
    {"menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp text set_text is_enabled "
     "set_enabled is_checked set_checked set_accelerator set_icon"},
    {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    {"resources", "close"},
    {"shell", "open"},
    {"tray",
     "new get_by_id remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
     "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
     "is_closable is_visible is_enabled is_always_on_top title theme current_monitor primary_monitor "
     "monitor_from_point available_monitors cursor_position activity_name scene_identifier "
     "internal_toggle_maximize"},
    {"window",
     "show hide minimize set_position set_size set_focusable set_ignore_cursor_events start_dragging"},
    // Granted but absent: the program has no global-shortcut module, so these
    // answer "plugin global-shortcut not found".
    {"global-shortcut", "is_registered register unregister"},
}};

// The origin must be equal, not merely sufficient: a grant for remote pages does not cover local
// ones. One matching pattern is enough, and an empty window list matches nothing.
bool grant_matches(const PageGrant& grant, std::string_view window_label, bool local_origin) {
    if (grant.local_origin != local_origin) return false;
    for (const std::string& pattern : grant.windows) {
        if (glob_match(pattern, window_label)) return true;
    }
    return false;
}

using GrantMap = std::map<std::string, std::vector<PageGrant>, std::less<>>;

bool allowed_for(const GrantMap& allowed, std::string_view name, std::string_view window_label,
                 bool local_origin) {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto found = allowed.find(name);
    if (found == allowed.end()) return false;
    for (const PageGrant& grant : found->second) {
        if (grant_matches(grant, window_label, local_origin)) return true;
    }
    return false;
}

// A denial needs only the origin to match: it holds for every window.
bool denied_for(const GrantMap& denied, std::string_view name, bool local_origin) {
    auto found = denied.find(name);
    if (found == denied.end()) return false;
    for (const PageGrant& grant : found->second) {
        if (grant.local_origin == local_origin) return true;
    }
    return false;
}

}  // namespace

// Fills `allowed` alone; the other members keep the defaults of PagePermissions.
PagePermissions program_page_permissions() {
    PagePermissions permissions;
    const PageGrant both_windows{{"main", "overlay"}, true};
    for (const ModuleGrants& module : kGrantTable) {
        std::string_view rest = module.operations;
        while (!rest.empty()) {
            size_t blank = rest.find(' ');
            std::string_view operation = rest.substr(0, blank);
            // The last word has no blank after it and needs the explicit empty view: npos + 1
            // wraps to 0, so substr would return the same text and the loop would not end.
            rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
            // Assigns rather than appends, so an operation listed twice still ends up with a
            // single grant.
            permissions.allowed[fmt::format("{}{}|{}", kPluginPrefix, module.module, operation)] = {
                both_windows};
        }
    }
    return permissions;
}

std::optional<std::string> refuse_call(const PagePermissions& permissions, std::string_view name,
                                       std::string_view window_label, bool local_origin) {
    if (!name.starts_with(kPluginPrefix) && !permissions.own_commands_governed) return std::nullopt;
    // The denial is tested first so that no grant can override it. A name found in neither map
    // falls through to the refusal.
    if (!denied_for(permissions.denied, name, local_origin) &&
        allowed_for(permissions.allowed, name, window_label, local_origin)) {
        return std::nullopt;
    }
    return fmt::format("Command {} not allowed by ACL", name);
}

// The result is a view into the caller's text and lives no longer than that. Without a "|" the
// whole remainder is returned: "plugin:window" gives "window".
std::string_view plugin_module(std::string_view name) {
    if (!name.starts_with(kPluginPrefix)) return {};
    name.remove_prefix(kPluginPrefix.size());
    return name.substr(0, name.find('|'));
}

// The whole text has to match, not a part of it. With "m*n" and "main", the star first takes
// nothing, then "a", then "ai", until "n" meets "n" and both ends are reached.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point for the last "*".
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers where the star stands and where its run begins; the run starts out empty.
            star = p++;
            star_text = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more byte and the pattern resumes right behind
            // it.
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so whatever pattern is left must have been stars: "main*" matches
    // "main", while "main?" does not.
    return p == pattern.size();
}

}  // namespace murmo::shell
