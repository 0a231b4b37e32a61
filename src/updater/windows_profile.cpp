/*
 * Recognises a Windows installer by its first bytes and composes the command that would start it,
 * without running anything. Quoting happens in layers: quote_windows_argument protects one
 * argument, windows_command_line joins them, and msi_install_command wraps such a joined line once
 * more as a property value. The layers have to be applied in that order, as each is undone by a
 * different reader.
 */
#include "updater/windows_profile.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace murmo::updater {
namespace {

constexpr std::string_view kZipPrefix = "PK";
constexpr std::array<std::array<uint8_t, 2>, 3> kZipMarkers = {{{0x03, 0x04}, {0x05, 0x06}, {0x07, 0x08}}};
// The zeros are the character "0" (0x30), not zero bytes.
constexpr std::string_view kSpannedZipPrefix = "PK00PK";
constexpr std::array<uint8_t, 2> kSpannedZipMarker = {0x03, 0x04};
constexpr std::string_view kProgramPrefix = "MZ";
constexpr std::array<uint8_t, 8> kInstallerPackagePrefix = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr size_t kZipMinimumBytes = 4;

bool begins_with(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool begins_with(std::span<const uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_zip_archive(std::span<const uint8_t> bytes) {
    if (bytes.size() < kZipMinimumBytes) return false;
    if (begins_with(bytes, kZipPrefix)) {
        for (const auto& marker : kZipMarkers) {
            // subspan needs an offset within the span; the prefix test before it guarantees that,
            // as does the left side of the && below.
            if (begins_with(bytes.subspan(kZipPrefix.size()), marker)) return true;
        }
    }
    return begins_with(bytes, kSpannedZipPrefix) &&
           begins_with(bytes.subspan(kSpannedZipPrefix.size()), kSpannedZipMarker);
}

// msiexec reads a property value between quotes, where a quote is written twice.
std::string msi_property_value(std::string_view value) {
    // The value a "b" comes out as "a ""b""", outer quotes included.
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

}  // namespace

UpdateTarget windows_target() {
    return UpdateTarget{"windows", "x86_64", "nsis"};
}

std::optional<WindowsInstallerKind> detect_windows_installer(std::span<const uint8_t> bytes) {
    // The three signatures start with different bytes, so at most one can match. "PK" followed by
    // an unlisted marker matches none and ends as nullopt.
    if (is_zip_archive(bytes)) return WindowsInstallerKind::ZipArchive;
    if (begins_with(bytes, kProgramPrefix)) return WindowsInstallerKind::Nsis;
    if (begins_with(bytes, kInstallerPackagePrefix)) return WindowsInstallerKind::Msi;
    return std::nullopt;
}

std::string windows_installer_file_name(std::string_view product, std::string_view version,
                                        WindowsInstallerKind kind) {
    return installer_file_name(product, version, kind == WindowsInstallerKind::Msi ? "msi" : "exe");
}

std::string quote_windows_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows these, so they are doubled too.
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        // Even an empty first argument leaves "" in the line, so an empty line reliably means that
        // nothing has been written yet.
        if (!line.empty()) line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}

WindowsCommand nsis_install_command(std::string_view installer_path,
                                    const std::vector<std::string>& own_args) {
    WindowsCommand command;
    command.program = installer_path;
    command.args = {"/P", "/R", "/UPDATE", "/ARGS"};
    command.args.insert(command.args.end(), own_args.begin(), own_args.end());
    // Joined only after own_args are in, as later changes to args would not reach it. The own
    // arguments --hidden and a b give /P /R /UPDATE /ARGS --hidden "a b"; the program's path is
    // not part of the line.
    command.command_line = windows_command_line(command.args);
    return command;
}

WindowsCommand msi_install_command(std::string_view package_path, const std::vector<std::string>& own_args,
                                   std::optional<std::string_view> system_root) {
    WindowsCommand command;
    // The root is expected without a trailing backslash: C:\Windows gives
    // C:\Windows\System32\msiexec.exe.
    command.program = system_root ? std::string(*system_root) + "\\System32\\msiexec.exe" : "msiexec.exe";
    // The program started afterwards reads its arguments back with the C
    // runtime's rules; msiexec only unwraps the property's own quotes.
    const std::string launch_args = windows_command_line(own_args);
    // windows_command_line is not used on this list: it would see the quotes in the property and
    // put the whole LAUNCHAPPARGS=... in quotes with backslashes before the inner ones. For the
    // single own argument a b, launch_args is "a b" in quotes and the property value becomes """a
    // b""".
    command.args = {"/i",
                    std::string(package_path),
                    "/passive",
                    "/promptrestart",
                    "AUTOLAUNCHAPP=True",
                    "LAUNCHAPPARGS=" + msi_property_value(launch_args)};
    // msiexec parses its own command line: the package path always goes in
    // quotes (a Windows path holds none), the property stays as written.
    command.command_line =
        "/i \"" + std::string(package_path) + "\"" +
        " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=" + msi_property_value(launch_args);
    return command;
}

}  // namespace murmo::updater
