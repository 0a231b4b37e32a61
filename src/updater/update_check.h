#pragma once
// The update check's two short-lived threads: one 10 s after every start,
// one for each pick of the tray's check-for-updates entry. Each check logs
// its outcome and tells the pages ("update:available" always; "update:none"
// and "update:error" only when the user asked).

#include <chrono>
#include <optional>

#include "base/result.h"
#include "updater/service.h"

namespace murmo::updater {

inline constexpr std::chrono::seconds kBootCheckDelay{10};
inline constexpr const char* kBootCheckThreadName = "update-boot-check";
inline constexpr const char* kCheckThreadName = "update-check";

// Starts "update-check" and returns at once. `manual`: the user asked.
void spawn_update_check(bool manual);

// Starts "update-boot-check", which waits kBootCheckDelay and then starts a
// check that is not manual; returns at once.
void spawn_update_boot_check();

// The body of "update-boot-check".
void delayed_update_check();

// The body of "update-check": the check of this build's updater, then its
// outcome reported.
void run_update_check(bool manual);

// One log line at info and the pages' event for an outcome of the check.
void report_update_check(const Result<std::optional<UpdateFound>>& outcome, bool manual);

}  // namespace murmo::updater
