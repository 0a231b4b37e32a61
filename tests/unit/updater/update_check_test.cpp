// What one update check tells the log and the pages, for each outcome.
#include "updater/update_check.h"

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "unit/event_log.h"
#include "unit/scoped_env.h"
#include "unit/thread_failure.h"
#include "unit/updater/minisign_peer.h"

namespace murmo::updater {
namespace {

using json = nlohmann::ordered_json;
using testing::EventLog;
using testing::TempDir;

// Feeds report_update_check() with ready-made outcomes, so no request is made, and compares the
// log line and the events for automatic and manual checks.
TEST(UpdateCheck, EachOutcomeHasItsLineAndItsEvents) {
    UpdateFound with_notes{"0.1.17", "Novidades", std::nullopt, "https://e/x.deb", "s"};
    UpdateFound without_notes{"0.2.0-rc.1", std::nullopt, std::nullopt, "https://e/y.deb", "s"};
    struct Case {
        Result<std::optional<UpdateFound>> outcome;
        bool manual;
        std::string line;
        std::vector<std::pair<std::string, json>> events;
    };
    // The manual flag changes only the events, not the log line. A found version is announced
    // either way, but "nothing new" and a failure reach the pages only when the user asked.
    // Missing notes are sent as a text without characters, not as null.
    const Case cases[] = {
        {std::optional(with_notes),
         false,
         "update: versão 0.1.17 disponível",
         {{"update:available", {{"version", "0.1.17"}, {"notes", "Novidades"}}}}},
        {std::optional(with_notes),
         true,
         "update: versão 0.1.17 disponível",
         {{"update:available", {{"version", "0.1.17"}, {"notes", "Novidades"}}}}},
        {std::optional(without_notes),
         false,
         "update: versão 0.2.0-rc.1 disponível",
         {{"update:available", {{"version", "0.2.0-rc.1"}, {"notes", ""}}}}},
        {std::optional<UpdateFound>(), false, "update: já estamos na versão mais recente", {}},
        {std::optional<UpdateFound>(),
         true,
         "update: já estamos na versão mais recente",
         {{"update:none", nullptr}}},
        {Error{"error sending request for url (https://h/latest.json)"},
         false,
         "update: checagem falhou (error sending request for url (https://h/latest.json)) — seguindo normal",
         {}},
        {Error{"Could not fetch a valid release JSON from the remote"},
         true,
         "update: checagem falhou (Could not fetch a valid release JSON from the remote) — seguindo normal",
         {{"update:error", "Could not fetch a valid release JSON from the remote"}}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so the log holds nothing from the case before.
        TempDir folder;
        logging::init_logging_with({"info", logging::ColourChoice::Never, folder.path / "log"});
        EventLog events;
        report_update_check(c.outcome, c.manual);
        // Takes the logger off the file before it is read, and before the folder goes away at the
        // end of this round.
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});

        const std::string log = testing::read_whole(folder.path / "log");
        // Even a failed check is logged at info level. The count below makes sure that this is the
        // only line written.
        EXPECT_NE(log.find(" INFO  murmo_lib::updater] " + c.line + "\n"), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        std::vector<std::pair<std::string, json>> seen;
        for (const auto& event : events.all()) {
            EXPECT_EQ(event.label, "") << "to all windows";
            seen.emplace_back(event.name, event.payload);
        }
        EXPECT_EQ(seen, c.events) << c.line;
        // The payload keeps "version" before "notes".
        if (!seen.empty() && seen[0].first == "update:available") {
            EXPECT_EQ(seen[0].second.begin().key(), "version");
        }
    }
}

TEST(UpdateCheckDeathTest, AThreadThatCannotBeCreatedStopsTheProgramNamingIt) {
    // In this style the child process runs the test program afresh instead of continuing from a
    // fork, which matters when threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so making thread creation fail there leaves the other tests
    // alone. The text is matched against what the child writes to stderr, and has to name the
    // thread concerned.
    EXPECT_DEATH(
        {
            testing::make_thread_creation_fail();
            spawn_update_check(true);
        },
        "update-check thread: ");
    // The same for the check at start-up, which has a thread name of its own.
    EXPECT_DEATH(
        {
            testing::make_thread_creation_fail();
            spawn_update_boot_check();
        },
        "update-boot-check thread: ");
}

}  // namespace
}  // namespace murmo::updater
