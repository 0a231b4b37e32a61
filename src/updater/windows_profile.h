#pragma once
// How a release reaches a Windows system: its platform target, the kinds of
// installer told apart by their first bytes, their file names and the
// command that starts each. Pure functions: Murmo runs on Linux, but the
// release server serves both, and the texts must agree.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/target.h"

namespace murmo::updater {

UpdateTarget windows_target();  // "windows", "x86_64", kind "nsis"

enum class WindowsInstallerKind { ZipArchive, Nsis, Msi };

// By the first bytes, in this order: a ZIP archive (4 bytes or more: "PK"
// and 03 04, 05 06 or 07 08, or "PK00PK" and 03 04), a Windows program
// ("MZ"), a Windows Installer package (D0 CF 11 E0 A1 B1 1A E1); none for
// anything else ("invalid updater binary format").
std::optional<WindowsInstallerKind> detect_windows_installer(std::span<const uint8_t> bytes);

// "Murmo-0.1.17-installer.exe" or ".msi".
std::string windows_installer_file_name(std::string_view product, std::string_view version,
                                        WindowsInstallerKind kind);

// A program, its arguments, and the one command line the system is handed.
struct WindowsCommand {
    std::string program;
    std::vector<std::string> args;
    std::string command_line;  // the arguments, quoted so that each reads back whole
};

// The passive NSIS installer: "/P", "/R", "/UPDATE", "/ARGS", then this
// process's own arguments.
WindowsCommand nsis_install_command(std::string_view installer_path,
                                    const std::vector<std::string>& own_args);

// msiexec under %SYSTEMROOT%\System32 (plain "msiexec.exe" without the
// variable): "/i", the package, "/passive", "/promptrestart",
// "AUTOLAUNCHAPP=True", and LAUNCHAPPARGS with this process's arguments.
WindowsCommand msi_install_command(std::string_view package_path, const std::vector<std::string>& own_args,
                                   std::optional<std::string_view> system_root);

// One argument as the C runtime's command-line parser reads it back: bare
// when it has no blank, tab, line break or quote, else in quotes with its
// backslashes doubled where a quote follows them.
std::string quote_windows_argument(std::string_view argument);
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace murmo::updater
