/*
 * Reads and writes the single desktop entry that makes the session launch the running executable
 * at log-on. Enabling renders the entry text and replaces the file; the query reads the file back
 * and compares its Exec value with the one enabling would write now. Both go through the same path
 * lookup and the same quoting, so the comparison is between escaped texts and nothing is ever
 * unescaped. No state is held in memory: the file is the only record, so a change made to it by
 * someone else counts at the next query.
 */
#include "shell/autostart.h"

#include <cstdlib>
#include <optional>

#include "base/private_file.h"
#include "base/utf8.h"
#include "config/data_files.h"
#include "config/paths.h"
#include "platform/process.h"

namespace murmo::shell {
namespace {

constexpr const char* kConfigHomeVariable = "XDG_CONFIG_HOME";
constexpr std::string_view kEntryFileName = "murmo.desktop";
constexpr std::string_view kEntryGroup = "[Desktop Entry]";

// The defaults describe an entry that has none of these keys. An absent Exec stays nullopt, which
// compares unequal to every string.
struct EntryFields {
    std::optional<std::string> exec;
    bool hidden = false;
    bool gnome_disabled = false;
};

// Returns a view into the caller's text, so that text must outlive the result. A '\r' is dropped
// only at the end, which lets files with CRLF line ends read like those with LF.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Only the keys that decide whether the entry launches us; the rest of the
// file is whatever the user or a session manager left there.
EntryFields read_entry_fields(std::string_view text) {
    EntryFields fields;
    bool in_entry_group = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // A last line without '\n' gives npos; emptying the view then ends the loop after that
        // line has been handled.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Any other group header switches this off again, so an Exec under a later group such
            // as "[Desktop Action x]" does not replace the entry's own.
            in_entry_group = line == kEntryGroup;
            continue;
        }
        const auto equals = line.find('=');
        if (!in_entry_group || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        // Only the first '=' splits the line: "Exec=a=b" gives the value "a=b". When a key is
        // repeated, its last line wins.
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "Exec") {
            fields.exec = std::string(value);
        } else if (key == "Hidden") {
            fields.hidden = value == "true";
        } else if (key == "X-GNOME-Autostart-enabled") {
            // Only the exact text "false" disables the entry; a missing key or another value
            // leaves it on.
            fields.gnome_disabled = value == "false";
        }
    }
    return fields;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path() {
    std::filesystem::path config_home;
    const char* configured = std::getenv(kConfigHomeVariable);
    // An empty value makes an empty path, which is not absolute, so this one test also sends the
    // empty case to the fallback.
    if (configured != nullptr && std::filesystem::path(configured).is_absolute()) {
        config_home = configured;
    } else {
        const auto profile = profile_dir();
        if (!profile) {
            return make_error("Pasta do usuário não encontrada");
        }
        config_home = *profile / ".config";
    }
    return config_home / "autostart" / kEntryFileName;
}

Result<std::string> desktop_exec_argument(std::string_view argument) {
    if (!is_valid_utf8(argument)) {
        return make_error("Caminho do executável não é UTF-8");
    }
    // Two layers: a reader first undoes the value's escapes (\\ \n \t \r), then
    // the quoting. So a backslash that quoting needs is itself written as two,
    // and a literal backslash ends up as four.
    std::string escaped = "\"";
    // For example, /opt/a b$1% comes out as "/opt/a b\\$1%%", outer quotes included: the space
    // needs only the quotes, the dollar gets two backslashes and the percent sign is doubled.
    for (const char c : argument) {
        switch (c) {
            case '"':
                escaped += "\\\\\"";
                break;
            case '`':
                escaped += "\\\\`";
                break;
            case '$':
                escaped += "\\\\$";
                break;
            case '\\':
                escaped += "\\\\\\\\";
                break;
            case '%':
                // A single % starts a field code in an Exec value; doubling is its own escape and
                // takes no backslash.
                escaped += "%%";
                break;
            case '\n':
                // Only the value layer applies here. A raw newline would end the Exec line in the
                // file and cut the path short.
                escaped += "\\n";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                // Without the cast, bytes of multi-byte UTF-8 characters are negative where char
                // is signed and would be refused as control characters.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    return make_error("Caminho do executável tem caractere de controle");
                }
                escaped += c;
        }
    }
    escaped += '"';
    return escaped;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& executable) {
    auto exec = desktop_exec_argument(executable.native());
    if (!exec) {
        return make_error(exec.error());
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Murmo\n"
           "Exec=" +
           *exec +
           "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> autostart_is_enabled() {
    auto path = autostart_entry_path();
    if (!path) {
        return make_error(path.error());
    }
    const auto text = read_small_file(*path);
    // An entry that cannot be read counts as switched off, not as an error. This comes before the
    // executable lookup, so a failure there is reported only when there is an entry to compare.
    if (!text) {
        return false;
    }
    auto executable = own_executable_path();
    if (!executable) {
        return make_error(executable.error());
    }
    auto expected_exec = desktop_exec_argument(executable->native());
    if (!expected_exec) {
        return make_error(expected_exec.error());
    }
    const EntryFields fields = read_entry_fields(*text);
    // The match is exact, so an entry written for another location of the executable, or one with
    // extra arguments, reads as not enabled.
    return fields.exec == *expected_exec && !fields.hidden && !fields.gnome_disabled;
}

// Everything that can fail by lookup or quoting is done before the disk is touched. The file is
// replaced rather than edited, so an earlier Hidden=true or disabled flag disappears with the old
// text.
Result<void> enable_autostart() {
    auto path = autostart_entry_path();
    if (!path) {
        return make_error(path.error());
    }
    auto executable = own_executable_path();
    if (!executable) {
        return make_error(executable.error());
    }
    auto text = autostart_entry_text(*executable);
    if (!text) {
        return make_error(text.error());
    }
    ensure_private_folder(path->parent_path());
    return write_private_file(*path, *text);
}

}  // namespace murmo::shell
