/*
 * Checks how the JSON text of a release manifest becomes a ReleaseManifest, and with which words a
 * bad one is refused. Reading takes two steps: parse_manifest_json takes the body apart, and
 * read_release_manifest picks the members out of the result. Bodies that are no JSON text fail in
 * the first step with one fixed error, while wrong, missing or doubled members get a text of their
 * own. The tables compare those texts literally, so a change of wording in the reader has to be
 * made here too. The date check is tested by itself at the end.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace murmo::updater {
namespace {

// Runs both steps and passes on the error of whichever fails first, so a table can hold errors of
// either step.
Result<ReleaseManifest> read(std::string_view body) {
    Result<ManifestJson> json = parse_manifest_json(body);
    if (!json) return Error{json.error()};
    return read_release_manifest(*json);
}

constexpr std::string_view kEntry = R"({"url": "https://example.com/murmo.deb", "signature": "c2ln"})";

// Pastes the argument in unquoted, so it has to be JSON itself, though of any kind: "[]" is used
// to provoke a type error. The version around it is good, so the error can only come from the
// platforms.
std::string with_platforms(std::string_view platforms) {
    return std::string(R"({"version": "0.1.17", "platforms": )") + std::string(platforms) + "}";
}

TEST(ReleaseManifest, ReadsEveryMember) {
    // Unknown members are skipped at both levels, "other" in an entry and "extra" at the top. The
    // key "a" doubled inside "extra" does no harm either: only doubled members that the reader
    // knows, or doubled platforms, are errors.
    const std::string body =
        R"({"version": "v0.1.17", "notes": "Novidades", "pub_date": "2026-01-31T12:00:00Z",
        "platforms": {"linux-x86_64": )" +
        std::string(kEntry) + R"(, "windows-x86_64": {"url": "https://x/y.exe",
        "signature": "s", "other": 1}}, "extra": [1, {"a": 1, "a": 2}]})";
    Result<ReleaseManifest> manifest = read(body);
    ASSERT_TRUE(manifest) << manifest.error();
    // The leading "v" is dropped in reading, so the version prints without it.
    EXPECT_EQ(to_string(manifest->version), "0.1.17");
    EXPECT_EQ(manifest->notes, "Novidades");
    EXPECT_EQ(manifest->pub_date, "2026-01-31T12:00:00Z");
    ASSERT_TRUE(manifest->platforms);
    // The entries are reached by index below, so the size is asserted first.
    ASSERT_EQ(manifest->platforms->size(), 2U);
    EXPECT_EQ((*manifest->platforms)[0].first, "linux-x86_64");
    EXPECT_EQ((*manifest->platforms)[0].second.url, "https://example.com/murmo.deb");
    EXPECT_EQ((*manifest->platforms)[0].second.signature, "c2ln");
    EXPECT_EQ((*manifest->platforms)[1].first, "windows-x86_64");
}

TEST(ReleaseManifest, AcceptsTheLenientForms) {
    struct Case {
        std::string_view body;
        // Empty for a body that must be refused; the two flags are not looked at then.
        std::string_view version;
        bool has_notes;
        bool has_platforms;
    };
    // What is let through: any run of "v" before the version ("vv0.1.17"), "name" in place of
    // "version", null for an absent member, and white space around the object. An empty
    // "platforms" object counts as present, so it lifts the need for a top-level "url" and
    // "signature". A "url" of the wrong type is refused even where none is needed.
    const Case cases[] = {
        {R"({"version": "vv0.1.17", "url": "https://e/x", "signature": "s"})", "0.1.17", false, false},
        {R"({"name": "0.1.17", "url": "https://e/x", "signature": "s"})", "0.1.17", false, false},
        {R"({"version": "0.1.17", "notes": null, "pub_date": null, "platforms": null, "url": "https://e/x",
             "signature": "s"})",
         "0.1.17", false, false},
        // With "platforms" the top-level pair is not needed.
        {R"({"version": "0.1.17+build.5", "platforms": {}})", "0.1.17+build.5", false, true},
        {R"({"version": "1.0.0", "notes": "", "platforms": {}, "url": 5})", "", false, false},
        {" \n\t{\"version\": \"0.2.0\", \"notes\": \"a\\u00e9\", \"platforms\": {}}\r\n", "0.2.0", true,
         true},
    };
    for (const Case& c : cases) {
        Result<ReleaseManifest> manifest = read(c.body);
        if (c.version.empty()) {
            EXPECT_FALSE(manifest) << c.body;  // a mistyped member still counts
            continue;
        }
        ASSERT_TRUE(manifest) << c.body << ": " << manifest.error();
        EXPECT_EQ(to_string(manifest->version), c.version) << c.body;
        EXPECT_EQ(manifest->notes.has_value(), c.has_notes) << c.body;
        EXPECT_EQ(manifest->platforms.has_value(), c.has_platforms) << c.body;
    }
}

TEST(ReleaseManifest, RefusesWithTheReadersTexts) {
    // "name" and "version" fill the same member, so having both is a duplicate `version`. A null
    // "url" depends on its place: at the top level it counts as absent and gives the "was not set"
    // text, inside a platform entry it is a type error. Version numbers have to fit 64 bits:
    // 18446744073709551615 is 2^64 - 1, and the twenty nines in the table are above it.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"platforms": {}})", "missing field `version`"},
        {R"({"version": "0.1.17", "version": "0.1.18", "platforms": {}})", "duplicate field `version`"},
        {R"({"version": "0.1.17", "name": "0.1.18", "platforms": {}})", "duplicate field `version`"},
        {R"({"version": "0.1.17", "notes": "a", "notes": "b", "platforms": {}})", "duplicate field `notes`"},
        {R"({"version": "0.1.17", "platforms": {}, "platforms": {}})", "duplicate field `platforms`"},
        {with_platforms(
             R"({"linux-x86_64": {"url": "https://e/x", "url": "https://e/y", "signature": "s"}})"),
         "duplicate field `url`"},
        {with_platforms(std::string(R"({"linux-x86_64": )") + std::string(kEntry) + R"(, "linux-x86_64": )" +
                        std::string(kEntry) + "}"),
         "duplicate field `linux-x86_64`"},
        {R"({"version": "0.1.17"})", "the `url` field was not set on the updater response"},
        {R"({"version": "0.1.17", "url": "https://e/x"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version": "0.1.17", "signature": "s", "url": null})",
         "the `url` field was not set on the updater response"},
        {with_platforms(R"({"linux-x86_64": {"url": "https://e/x"}})"), "missing field `signature`"},
        {with_platforms(R"({"linux-x86_64": {"signature": "s"}})"), "missing field `url`"},
        {with_platforms(R"({"linux-x86_64": {"url": "murmo.deb", "signature": "s"}})"),
         "relative URL without a base"},
        {with_platforms(R"({"linux-x86_64": {"url": null, "signature": "s"}})"),
         "invalid type: null, expected a string"},
        {with_platforms(R"({"linux-x86_64": "https://e/x"})"),
         "invalid type: string \"https://e/x\", expected an installer entry object"},
        {with_platforms("[]"), "invalid type: sequence, expected a map of installer entries"},
        {R"({"version": 17, "platforms": {}})", "invalid type: integer `17`, expected a string"},
        {R"({"version": "0.1.17", "notes": false, "platforms": {}})",
         "invalid type: boolean `false`, expected a string"},
        {R"({"version": "0.1.17", "notes": 1.5, "platforms": {}})",
         "invalid type: floating point `1.5`, expected a string"},
        {R"({"version": "0.1.017", "platforms": {}})", "invalid leading zero in patch version number"},
        {R"({"version": "0.1.99999999999999999999", "platforms": {}})",
         "value of patch version number exceeds 18446744073709551615"},
        {R"({"version": "Murmo 0.1.17", "platforms": {}})",
         "unexpected character 'M' while parsing major version number"},
        {R"({"version": "0.1.17", "pub_date": "2026-01-31", "platforms": {}})",
         "invalid value: string \"2026-01-31\", expected an RFC 3339 date and time"},
        {R"(["0.1.17"])", "invalid type: sequence, expected a release manifest object"},
        {R"("0.1.17")", "invalid type: string \"0.1.17\", expected a release manifest object"},
        {"null", "invalid type: null, expected a release manifest object"},
        {std::string(R"({"version": ")") + std::string(200, 'x') + R"("})",
         "unexpected character 'x' while parsing major version number"},
    };
    for (const auto& [body, error] : cases) {
        Result<ReleaseManifest> manifest = read(body);
        ASSERT_FALSE(manifest) << body;
        EXPECT_EQ(manifest.error(), error) << body;
    }
    // A long text is quoted only in part.
    Result<ReleaseManifest> long_notes = read(R"({"version": "0.1.17", "notes": 5, "platforms": )" +
                                              std::string("\"") + std::string(500, 'y') + "\"}");
    ASSERT_FALSE(long_notes);
    EXPECT_LT(long_notes.error().size(), 200U) << long_notes.error();
}

TEST(ReleaseManifest, BodiesThatAreNoJsonTextAreTheClientsDecodingError) {
    // Appending '\0' as a character puts a real NUL into the body; inside a plain literal it would
    // end the string there. The other refusals are a byte-order mark, a byte that is not UTF-8, a
    // second value after the first, a comment and a trailing comma. The last body is balanced, but
    // 100,000 levels deep: it has to come back as an error instead of using up the stack.
    const std::string cases[] = {
        "",
        "<!doctype html><html><body>Not found</body></html>",
        "\xEF\xBB\xBF{\"version\": \"0.1.17\", \"platforms\": {}}",
        std::string("{\"version\": \"0.1.17\", \"platforms\": {}}") + '\0',
        std::string("{\"version\": \"0.1.17") + '\0' + "\", \"platforms\": {}}",
        "{\"version\": \"0.1.17\", \"notes\": \"\xff\", \"platforms\": {}}",
        "{\"version\": \"0.1.17\", \"platforms\": {}} {}",
        "{\"version\": \"0.1.17\", /* no */ \"platforms\": {}}",
        "{\"version\": \"0.1.17\", \"platforms\": {},}",
        std::string(100'000, '[') + std::string(100'000, ']'),
    };
    for (const std::string& body : cases) {
        // Calls the first step alone, so the error is sure to come from the parser and not from
        // reading the members.
        Result<ManifestJson> json = parse_manifest_json(body);
        // Cut to 80 bytes because the nested body is 200,000 bytes long.
        ASSERT_FALSE(json) << body.substr(0, 80);
        EXPECT_EQ(json.error(), kBodyNotJson);
    }
}

TEST(ReleaseManifest, Rfc3339DatesAndTimes) {
    // The edges that still pass: lower-case "t" and "z", 29 February of a leap year, second 60,
    // nine digits of fraction, the year 0001 and an offset of 23:59. Second 60 is accepted by
    // range alone; no table of real leap seconds is asked.
    for (std::string_view good : {"2026-01-31T12:00:00Z", "2026-01-31t12:00:00z", "2024-02-29T23:59:60+00:00",
                                  "2026-12-31T00:00:00.123456789-03:00", "0001-01-01T00:00:00+23:59"}) {
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    }
    // Each text has one thing wrong, among them: no offset, a space for the "T", 29 February 2025,
    // 31 April, hour 24, second 61, a dot without digits, an offset without its colon, a trailing
    // space, and a year or month with too few digits. The days are thus checked against the month
    // and the leap year, not just against 31.
    for (std::string_view bad :
         {"", "2026-01-31", "2026-01-31T12:00:00", "2026-01-31 12:00:00Z", "2025-02-29T12:00:00Z",
          "2026-13-01T12:00:00Z", "2026-04-31T12:00:00Z", "2026-01-31T24:00:00Z", "2026-01-31T12:60:00Z",
          "2026-01-31T12:00:61Z", "2026-01-31T12:00:00.Z", "2026-01-31T12:00:00+0300",
          "2026-01-31T12:00:00+24:00", "2026-01-31T12:00:00Z ", "26-01-31T12:00:00Z",
          "2026-1-31T12:00:00Z"}) {
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
    }
}

}  // namespace
}  // namespace murmo::updater
