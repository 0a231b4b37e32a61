/*
 * Checks the small steps around an update that need neither network nor installer: choosing
 * manifest keys, filling endpoint URLs, naming the downloaded file, telling its kind from its
 * first bytes, and building the command that installs it. The functions are called directly with
 * fixed values, mostly from tables. Linux and Windows rules are both tested here, since they work
 * on texts and bytes alone.
 */
#include "updater/target.h"

#include <gtest/gtest.h>

#include "updater/linux_profile.h"
#include "updater/windows_profile.h"

namespace murmo::updater {
namespace {

TEST(UpdateTarget, KeysAreTriedKindFirstAndOnlyWithARecordedKind) {
    struct Case {
        UpdateTarget target;
        std::vector<std::string> keys;
    };
    // The key with the package kind comes first, so a specific entry wins over the general one.
    // Without a kind there is just the general key.
    const Case cases[] = {
        {this_target("deb"), {"linux-x86_64-deb", "linux-x86_64"}},
        {this_target(std::nullopt), {"linux-x86_64"}},
        {windows_target(), {"windows-x86_64-nsis", "windows-x86_64"}},
        {UpdateTarget{"windows", "x86_64", "msi"}, {"windows-x86_64-msi", "windows-x86_64"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform_keys(c.target), c.keys);
    EXPECT_EQ(missing_platforms_text(platform_keys(this_target("deb"))),
              "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the "
              "response `platforms` object");
}

TEST(UpdateTarget, PlaceholdersAreFilledPathFormsFirst) {
    const UpdateTarget deb = this_target("deb");
    const UpdateTarget plain = this_target(std::nullopt);
    struct Case {
        std::string_view url;
        std::string_view version;
        const UpdateTarget* target;
        std::string_view filled;
    };
    // Encoded braces are recognised only with capital hex digits, so "%7b%7b" stays as it is, and
    // so do unknown names and a placeholder that isn't closed. In the version, "+" becomes %2B,
    // the byte 0x7F becomes %7F and the two bytes of "é" become %C3%A9, while the blank is left
    // alone.
    const Case cases[] = {
        {"https://h/releases/latest.json", "0.1.16", &deb, "https://h/releases/latest.json"},
        {"https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
         "0.1.16", &deb, "https://h/linux/x86_64/0.1.16/deb"},
        {"https://h/u?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}&again={{target}}",
         "0.1.16", &plain, "https://h/u?v=0.1.16&t=linux&a=x86_64&b=unknown&again=linux"},
        {"https://h/{{current_version}}", "1.0.0-rc.1+build 5\x7f\xc3\xa9", &deb,
         "https://h/1.0.0-rc.1%2Bbuild 5%7F%C3%A9"},
        {"https://h/%7b%7btarget%7d%7d", "0.1.16", &deb, "https://h/%7b%7btarget%7d%7d"},
        {"https://h/{{unknown}}/{{target}", "0.1.16", &deb, "https://h/{{unknown}}/{{target}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fill_url_placeholders(c.url, c.version, *c.target), c.filled) << c.url;
    }
    // The length 4 is given so that the NUL inside the literal counts: the bytes are 'a', 0x00,
    // 0x1F and '+'.
    EXPECT_EQ(percent_encode_version(std::string("a\0\x1f+", 4)), "a%00%1F%2B");
}

TEST(UpdateTarget, NamesOfTheFolderAndTheFile) {
    // The prefix ends in a hyphen because a varying suffix follows it, as in
    // "Murmo-0.1.17-updater-a1B2c3".
    EXPECT_EQ(updater_folder_prefix("Murmo", "0.1.17"), "Murmo-0.1.17-updater-");
    // The extension is passed without its dot, and the version goes in as it is, with "+" not
    // encoded as it would be in a URL.
    EXPECT_EQ(installer_file_name("Murmo", "0.1.17-rc.1+b.2", "deb"), "Murmo-0.1.17-rc.1+b.2-installer.deb");
    EXPECT_EQ(windows_installer_file_name("Murmo", "0.1.17", WindowsInstallerKind::Nsis),
              "Murmo-0.1.17-installer.exe");
    EXPECT_EQ(windows_installer_file_name("Murmo", "0.1.17", WindowsInstallerKind::Msi),
              "Murmo-0.1.17-installer.msi");
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(InstallerKind, DebianPackagesOnLinux) {
    // The package has to begin with "!<arch>", a line feed and "debian-binary", which makes 8 + 13
    // = 21 bytes. A file of exactly that length passes, one byte less fails, and a carriage return
    // before the line feed breaks the match.
    const std::pair<std::string_view, bool> cases[] = {
        {"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n", true},
        {"!<arch>\ndebian-binary", true},
        {"!<arch>\ndebian-binar", false},
        {"!<arch>\ncontrol.tar.xz  ", false},
        {"!<arch>\r\ndebian-binary", false},
        {"PK\x03\x04", false},
        {"MZ", false},
        {"<!doctype html>", false},
        {"", false},
    };
    for (const auto& [text, deb] : cases) EXPECT_EQ(is_debian_package(bytes_of(text)), deb) << text;
}

TEST(InstallerKind, WindowsKindsByTheirFirstBytes) {
    using Kind = WindowsInstallerKind;
    // A ZIP needs at least four bytes; after a leading "PK00" the marker is looked for again at
    // offset 4, where only the 03 04 form counts. "MZ" needs just its two bytes, while an MSI must
    // show all eight of its signature.
    const std::pair<std::string_view, std::optional<Kind>> cases[] = {
        {std::string_view("PK\x03\x04", 4), Kind::ZipArchive},
        {std::string_view("PK\x05\x06", 4), Kind::ZipArchive},
        {std::string_view("PK\x07\x08rest", 8), Kind::ZipArchive},
        {std::string_view("PK00PK\x03\x04", 8), Kind::ZipArchive},
        {std::string_view("PK00PK\x05\x06", 8), std::nullopt},
        {std::string_view("PK\x03", 3), std::nullopt},  // too short for a ZIP
        {std::string_view("PK\x01\x02", 4), std::nullopt},
        {"MZ", Kind::Nsis},
        {"MZ\x90", Kind::Nsis},
        {std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), Kind::Msi},
        {std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"!<arch>\ndebian-binary", std::nullopt},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(detect_windows_installer(bytes_of(text)), kind) << text;
}

TEST(InstallerCommand, LinuxHandsTheHelperThePackageTheProgramAndItsProcess) {
    // The helper gets the package, the program's path and the process id as decimal text, in this
    // order.
    EXPECT_EQ(installer_helper_arguments("/tmp/Murmo-0.1.17-updater-a1B2c3/Murmo-0.1.17-installer.deb",
                                         "/usr/bin/murmo", 4242),
              (std::vector<std::string>{"/tmp/Murmo-0.1.17-updater-a1B2c3/Murmo-0.1.17-installer.deb",
                                        "/usr/bin/murmo", "4242"}));
    EXPECT_EQ(installer_helper_path("/usr/libexec/murmo/murmo-update", "/usr/bin/murmo"),
              "/usr/libexec/murmo/murmo-update");
    EXPECT_EQ(installer_helper_path("", "/home/u/murmo/build/murmo"), "/home/u/murmo/build/murmo-update");
}

TEST(InstallerCommand, WindowsArgumentsQuotedSoEachReadsBackWhole) {
    // Quotes are added only where a blank, a tab or a quote needs them. Backslashes are doubled
    // only in front of a quote, including the closing one: two backslashes and a quote become four
    // backslashes plus an escaped quote, five in a row. A trailing backslash without quoting stays
    // single.
    const std::pair<std::string_view, std::string_view> quoting[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Program Files\\Murmo\\", "\"C:\\Program Files\\Murmo\\\\\""},
        {"C:\\no\\blank\\", "C:\\no\\blank\\"},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    };
    for (const auto& [argument, quoted] : quoting)
        EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;

    const std::vector<std::string> own_args = {"--flag", "two words"};
    const WindowsCommand nsis =
        nsis_install_command("C:\\Users\\Ana Maria\\Temp\\Murmo-0.1.17-installer.exe", own_args);
    EXPECT_EQ(nsis.program, "C:\\Users\\Ana Maria\\Temp\\Murmo-0.1.17-installer.exe");
    // The list holds the arguments unquoted; quoting appears only in command_line, which leaves
    // out the program itself. The program's own arguments come after /ARGS.
    EXPECT_EQ(nsis.args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--flag", "two words"}));
    EXPECT_EQ(nsis.command_line, "/P /R /UPDATE /ARGS --flag \"two words\"");

    const std::string package =
        "C:\\Users\\Ana Maria\\Temp\\Murmo-0.1.17-updater-x\\Murmo-0.1.17-installer.msi";
    const WindowsCommand msi = msi_install_command(package, own_args, "C:\\Windows");
    EXPECT_EQ(msi.program, "C:\\Windows\\System32\\msiexec.exe");
    // The own arguments travel as one property value. "two words" is quoted first, then its quotes
    // are doubled because the whole value stands in quotes. The entry therefore already has its
    // final form and enters command_line without being quoted again, unlike the package path.
    EXPECT_EQ(msi.args,
              (std::vector<std::string>{"/i", package, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                        "LAUNCHAPPARGS=\"--flag \"\"two words\"\"\""}));
    EXPECT_EQ(msi.command_line, "/i \"" + package +
                                    "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--flag "
                                    "\"\"two words\"\"\"");
    // Without a known Windows folder the bare program name is used, which leaves finding it to the
    // system. The property for the arguments is still passed when there are none.
    EXPECT_EQ(msi_install_command(package, {}, std::nullopt).program, "msiexec.exe");
    EXPECT_EQ(msi_install_command(package, {}, std::nullopt).args.back(), "LAUNCHAPPARGS=\"\"");
}

}  // namespace
}  // namespace murmo::updater
