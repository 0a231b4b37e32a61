/*
 * Runs the update check away from the caller's thread and reports how it ended. The boot path
 * sleeps and then joins the manual one in spawn_update_check, so both go through run_update_check
 * and report_update_check. The `manual` flag is copied along that path and matters only in the
 * report.
 */
#include "updater/update_check.h"

#include <thread>

#include "base/threads.h"
#include "logging/logging.h"
#include "shell/event_names.h"
#include "shell/shell.h"

namespace murmo::updater {

void spawn_update_check(bool manual) {
    spawn_thread(kCheckThreadName, [manual] { run_update_check(manual); });
}

void spawn_update_boot_check() {
    spawn_thread(kBootCheckThreadName, delayed_update_check);
}

void delayed_update_check() {
    std::this_thread::sleep_for(kBootCheckDelay);
    spawn_update_check(false);
}

void run_update_check(bool manual) {
    // A plain thread that may wait: the check runs right here rather than
    // queueing behind a download on the shell's runtime.
    Result<UpdaterService> service = build_updater_of_this_build();
    if (!service) {
        // A service that cannot be built is reported like a failed check, so a user who asked
        // still gets an answer.
        report_update_check(Error{service.error()}, manual);
        return;
    }
    report_update_check(check_for_update(*service), manual);
}

void report_update_check(const Result<std::optional<UpdateFound>>& outcome, bool manual) {
    if (!outcome) {
        LOG_INFO(logging::kUpdater, "update: checagem falhou ({}) — seguindo normal", outcome.error());
        if (manual) shell::emit(kUpdateErrorEvent, outcome.error());
        return;
    }
    // The outcome has two layers: the Result holds a failure, the optional inside it is empty when
    // nothing is newer. The inner one may be read only after the error return above.
    if (const std::optional<UpdateFound>& update = *outcome) {
        LOG_INFO(logging::kUpdater, "update: versão {} disponível", update->version);
        nlohmann::ordered_json payload;
        payload["version"] = update->version;
        // Missing notes are sent as an empty string, so the key is present in each payload.
        payload["notes"] = update->notes.value_or("");
        shell::emit(kUpdateAvailableEvent, std::move(payload));
        return;
    }
    LOG_INFO(logging::kUpdater, "update: já estamos na versão mais recente");
    if (manual) shell::emit(kUpdateNoneEvent);
}

}  // namespace murmo::updater
