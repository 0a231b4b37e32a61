// The updater service's check against the fake backend's release storage.
#include "updater/service.h"

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.h"
#include "logging/logging.h"
#include "unit/scoped_env.h"
#include "unit/updater/minisign_peer.h"

namespace murmo::updater {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::TempDir;

// Used twice, as the key of the backend's override and as the endpoint the service asks. Both have
// to name the same path, or the service would not meet the prepared reply.
constexpr std::string_view kManifestPath = "/storage/v1/object/public/releases/latest.json";

// The name goes into both the URL and the signature, so a result shows which entry it was taken
// from: entry("kind.deb") gives the signature "sig-kind.deb".
json entry(std::string_view name) {
    return {{"url", "https://releases.example/" + std::string(name)},
            {"signature", "sig-" + std::string(name)}};
}

// Pairs a fake backend with a log file of its own for each test. A test first sets the reply with
// serve() or serve_manifest(), then runs check_for_update() on a freshly built service(), and may
// afterwards read what was logged through log_lines().
class UpdateServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The updater's own target logs from debug up and the rest from info up. The last test
        // compares debug lines, so a higher level here would break it.
        logging::init_logging_with(
            {"murmo_updater=debug,info", logging::ColourChoice::Never, folder_.path / "log"});
    }
    // Turns logging off and drops the file while folder_ still exists; members are destroyed only
    // after this has run.
    void TearDown() override {
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
    }

    // Sets the reply for the manifest path. Tests call it again between checks to change what the
    // next check receives.
    void serve(const json& reply) {
        backend_.configure({{"overrides", {{"GET " + std::string(kManifestPath), reply}}}});
    }
    void serve_manifest(const json& manifest) { serve({{"status", 200}, {"json", manifest}}); }

    // Builds a service that believes it is version 0.1.16, so the manifests in these tests are
    // newer or older relative to that number. With no endpoints given it asks the fake backend's
    // manifest path. A kind of std::nullopt stands for an installation whose package kind isn't
    // recorded.
    UpdaterService service(std::optional<std::string_view> kind = "deb",
                           std::vector<std::string> endpoints = {}) const {
        shell::UpdaterSettings settings;
        settings.endpoints =
            endpoints.empty() ? std::vector{backend_.url(std::string(kManifestPath))} : endpoints;
        Result<UpdaterService> built = build_updater(settings, "0.1.16", this_target(kind));
        EXPECT_TRUE(built);
        built->manifest_limits.low_speed_window = std::chrono::seconds(1);
        return std::move(*built);
    }

    // Reduces each log line to "LEVEL target|message". The first 26 characters, which stand before
    // the level, are cut off, and the first "] " marks the end of the header. Taking the first one
    // matters, because a message can hold "] " too, as in "platforms: [linux-x86_64] }". Lines
    // without that mark are left out.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_whole(folder_.path / "log"));
        for (std::string line; std::getline(in, line);) {
            const size_t end = line.find("] ");
            if (end != std::string::npos)
                lines.push_back(line.substr(26, end - 26) + "|" + line.substr(end + 2));
        }
        return lines;
    }

    // Declared before backend_, so it is destroyed after it.
    TempDir folder_;
    FakeBackend backend_;
};

TEST_F(UpdateServiceTest, NewerReleasesAreFoundAndOthersAreNot) {
    const json platforms = {{"linux-x86_64", entry("plain.deb")}};
    struct Case {
        json manifest;
        std::optional<std::string> found;  // the re-printed version
    };
    // Only a version above 0.1.16 counts, so the same version and its own beta give no update.
    // Leading "v"s are dropped before parsing, as parse_semver refuses them, and the result is
    // printed without them. "name" serves when "version" is absent. Build metadata takes part in
    // the order, which makes 0.1.16+1 newer than 0.1.16.
    const Case cases[] = {
        {{{"version", "0.1.16"}, {"platforms", platforms}}, std::nullopt},
        {{{"version", "0.1.15"}, {"platforms", platforms}}, std::nullopt},
        {{{"version", "0.1.16-beta"}, {"platforms", platforms}}, std::nullopt},
        {{{"version", "0.1.17"}, {"platforms", platforms}}, "0.1.17"},
        {{{"version", "v0.1.17"}, {"platforms", platforms}}, "0.1.17"},
        {{{"version", "vv0.1.17"}, {"platforms", platforms}}, "0.1.17"},
        {{{"name", "0.2.0-rc.1"}, {"platforms", platforms}}, "0.2.0-rc.1"},
        {{{"version", "0.1.16+1"}, {"platforms", platforms}}, "0.1.16+1"},
    };
    for (const Case& c : cases) {
        serve_manifest(c.manifest);
        Result<std::optional<UpdateFound>> checked = check_for_update(service());
        ASSERT_TRUE(checked) << c.manifest.dump() << ": " << checked.error();
        // Has to stop the test on a mismatch, because the next step dereferences the found update.
        ASSERT_EQ(checked->has_value(), c.found.has_value()) << c.manifest.dump();
        if (c.found) {
            EXPECT_EQ((*checked)->version, *c.found);
        }
    }
}

TEST_F(UpdateServiceTest, TheEntryIsChosenByKeyKindFirst) {
    struct Case {
        std::optional<std::string_view> kind;
        json manifest;
        std::string url_or_error;
    };
    const json both = {{"linux-x86_64", entry("plain.deb")}, {"linux-x86_64-deb", entry("kind.deb")}};
    // With the kind "deb" the key linux-x86_64-deb is tried first and linux-x86_64 second; without
    // a kind only the plain key is tried, so an entry for deb alone is not found. Keys are matched
    // by exact case, which is why "LINUX-X86_64" doesn't help. The error lists the keys that were
    // tried, in their order.
    const Case cases[] = {
        {"deb", {{"version", "0.1.17"}, {"platforms", both}}, "https://releases.example/kind.deb"},
        {std::nullopt, {{"version", "0.1.17"}, {"platforms", both}}, "https://releases.example/plain.deb"},
        {"deb",
         {{"version", "0.1.17"}, {"platforms", {{"linux-x86_64", entry("plain.deb")}}}},
         "https://releases.example/plain.deb"},
        {std::nullopt,
         {{"version", "0.1.17"}, {"platforms", {{"linux-x86_64-deb", entry("kind.deb")}}}},
         "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
        // Checked even when the release is not newer.
        {"deb",
         {{"version", "0.1.0"},
          {"platforms", {{"windows-x86_64", entry("setup.exe")}, {"LINUX-X86_64", entry("x")}}}},
         "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the "
         "response "
         "`platforms` object"},
        // Without "platforms" the top-level pair serves every system.
        {"deb",
         {{"version", "0.1.17"}, {"url", "https://releases.example/any"}, {"signature", "s"}},
         "https://releases.example/any"},
        {"deb",
         {{"version", "0.1.17"}, {"url", "https://releases.example/any"}},
         "the `signature` field was not set on the updater response"},
    };
    for (const Case& c : cases) {
        serve_manifest(c.manifest);
        Result<std::optional<UpdateFound>> checked = check_for_update(service(c.kind));
        // Folds the three outcomes, error, found update and no update, into one text, so that a
        // single column of the table can state any of them.
        const std::string got = !checked ? checked.error() : (*checked ? (*checked)->url : "no update");
        EXPECT_EQ(got, c.url_or_error) << c.manifest.dump();
    }
    // The optional fields come back as the texts the manifest held, and the signature belongs to
    // the same entry as the URL: the default kind is "deb", so it is that of kind.deb.
    serve_manifest({{"version", "0.1.17"},
                    {"notes", "Novidades"},
                    {"pub_date", "2026-01-31T12:00:00Z"},
                    {"platforms", both}});
    Result<std::optional<UpdateFound>> checked = check_for_update(service());
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->notes, "Novidades");
    EXPECT_EQ((*checked)->pub_date, "2026-01-31T12:00:00Z");
    EXPECT_EQ((*checked)->signature, "sig-kind.deb");
}

TEST_F(UpdateServiceTest, AnswersThatAreNoManifest) {
    struct Case {
        json reply;
        std::string error;  // empty: no update
    };
    // Status 204 is the one answer here that means "no update"; a 200 whose body is not JSON is an
    // error. The bad date is reported although "platforms" has no entry either, so the date is
    // checked before an entry is looked for. The last body has 2 << 20 = 2097152 bytes, twice the
    // limit.
    const Case cases[] = {
        {{{"status", 204}, {"raw_body", ""}}, ""},
        {{{"status", 200}, {"raw_body", ""}}, "error decoding response body"},
        {{{"status", 200}, {"raw_body", "<!doctype html><p>Oi</p>"}, {"content_type", "text/html"}},
         "error decoding response body"},
        {{{"status", 500}, {"json", {{"error", "boom"}}}},
         "Could not fetch a valid release JSON from the remote"},
        {{{"status", 404}, {"json", {{"error", "not_found"}}}},
         "Could not fetch a valid release JSON from the remote"},
        {{{"status", 200},
          {"json", {{"version", "0.1.17"}, {"pub_date", "ontem"}, {"platforms", json::object()}}}},
         "invalid value: string \"ontem\", expected an RFC 3339 date and time"},
        {{{"status", 200}, {"raw_body", std::string(2 << 20, ' ')}},
         "response body larger than the limit of 1048576 bytes"},
    };
    for (const Case& c : cases) {
        serve(c.reply);
        Result<std::optional<UpdateFound>> checked = check_for_update(service());
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_FALSE(*checked);
        } else {
            // Cut to 100 characters because one of the replies carries a body of two million
            // blanks.
            ASSERT_FALSE(checked) << c.reply.dump().substr(0, 100);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST_F(UpdateServiceTest, EndpointsAreTriedInOrderAndTheUrlsPlaceholdersFilled) {
    EXPECT_EQ(build_updater({}, "0.1.16", this_target("deb")).error(),
              "Updater does not have any endpoints set.");

    // The first endpoint can't be reached, so the "no update" below can only come from the second:
    // a failed request moves the check on to the next address.
    serve({{"status", 204}});
    const std::string nowhere = "http://127.0.0.1:1/latest.json";
    Result<std::optional<UpdateFound>> checked =
        check_for_update(service("deb", {nowhere, backend_.url(std::string(kManifestPath))}));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(*checked);

    // When no endpoint is left to try, the failed request's error becomes the result of the check.
    checked = check_for_update(service("deb", {nowhere}));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "error sending request for url (http://127.0.0.1:1/latest.json)");

    // Two placeholders have their braces percent-encoded and two have them plain, so one request
    // covers both spellings. Without a recorded kind, {{bundle_type}} becomes "unknown".
    const std::string templated = backend_.url(
        "/storage/v1/object/public/releases/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/"
        "{{current_version}}?kind={{bundle_type}}");
    (void)check_for_update(service(std::nullopt, {templated}));
    // The backend's record shows the URL as it was really sent. The newest request comes last,
    // after those of the checks above.
    const json requests = backend_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["path"], "/storage/v1/object/public/releases/linux-x86_64/0.1.16");
    EXPECT_EQ(requests.back()["query"], "kind=unknown");

    // An endpoint that doesn't parse as an absolute URL gives an error, not a skipped check.
    checked = check_for_update(service("deb", {"not a url"}));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "relative URL without a base");
}

// Runs five checks into one log file and compares the whole of it, so the checks must stay in the
// same order as the expected lines: a found update, a 204, a 503, a manifest without a version,
// and an unreachable address.
TEST_F(UpdateServiceTest, TheServiceLogsEachStepUnderItsOwnTarget) {
    serve_manifest({{"version", "0.1.17"}, {"platforms", {{"linux-x86_64", entry("plain.deb")}}}});
    ASSERT_TRUE(check_for_update(service()));
    serve({{"status", 204}});
    ASSERT_TRUE(check_for_update(service()));
    serve({{"status", 503}});
    ASSERT_FALSE(check_for_update(service()));
    serve_manifest({{"platforms", json::object()}});
    ASSERT_FALSE(check_for_update(service()));
    ASSERT_FALSE(check_for_update(service("deb", {"http://127.0.0.1:1/latest.json"})));

    const std::string url = backend_.url(std::string(kManifestPath));
    // The manifest's keys appear in alphabetical order, "platforms" before "version" and
    // "signature" before "url", because nlohmann::json keeps its objects sorted. Both target
    // searches are logged since the deb key is missing and the plain one is tried next. A 204 is
    // logged at debug level, the failures at error level.
    const std::vector<std::string> expected = {
        "DEBUG murmo_updater|checking for updates " + url,
        "DEBUG murmo_updater|update response: "
        "{\"platforms\":{\"linux-x86_64\":{\"signature\":\"sig-plain.deb\","
        "\"url\":\"https://releases.example/plain.deb\"}},\"version\":\"0.1.17\"}",
        "DEBUG murmo_updater|parsed release response { version: 0.1.17, notes: none, pub_date: none, "
        "platforms: [linux-x86_64] }",
        "DEBUG murmo_updater|Searching for updater target 'linux-x86_64-deb' in release data",
        "DEBUG murmo_updater|Searching for updater target 'linux-x86_64' in release data",
        "DEBUG murmo_updater|checking for updates " + url,
        "DEBUG murmo_updater|update endpoint returned 204 No Content",
        "DEBUG murmo_updater|checking for updates " + url,
        "ERROR murmo_updater|update endpoint did not respond with a successful status code",
        "DEBUG murmo_updater|checking for updates " + url,
        "DEBUG murmo_updater|update response: {\"platforms\":{}}",
        "ERROR murmo_updater|failed to deserialize update response: missing field `version`",
        "DEBUG murmo_updater|checking for updates http://127.0.0.1:1/latest.json",
        "ERROR murmo_updater|failed to check for updates: error sending request for url "
        "(http://127.0.0.1:1/latest.json)",
    };
    EXPECT_EQ(log_lines(), expected);
}

}  // namespace
}  // namespace murmo::updater
