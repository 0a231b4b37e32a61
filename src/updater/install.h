#pragma once
// Installing a newer release on the user's word: check again, download,
// verify the minisign signature, write the package where only this user can
// reach it, and hand it to murmo-update, which installs it once Murmo has
// ended and then starts Murmo again.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"
#include "updater/download_buffer.h"
#include "updater/service.h"

namespace murmo::updater {

inline constexpr std::string_view kNoUpdateAvailable = "Nenhuma atualização disponível";
inline constexpr std::string_view kInstallRunning = "Uma atualização já está em andamento";
inline constexpr std::string_view kProductName = "Murmo";
inline constexpr std::string_view kConsentProgram = "pkexec";
inline constexpr std::string_view kNoConsentProgram =
    "O pkexec não está instalado: instale o pacote pkexec para atualizar o Murmo";

// The command `install_update`: answers only a failure; on success the
// process ends inside it with exit code 0. One runs at a time: a call while
// another runs fails at once with kInstallRunning.
Result<nlohmann::ordered_json> install_update(const shell::Invocation& call);

// Its body: every step below in turn. Returns only with a failure's text,
// having removed the package it wrote, if any.
Result<void> install_update_task();

// The installer's bytes, whole, in memory; `on_complete` runs once the body
// has arrived. Texts: the client's, or "`Download request failed with
// status: 404 Not Found`" for an answer outside 200 to 299.
Result<DownloadBuffer> download_installer(const UpdaterService& service, const UpdateFound& update,
                                          const std::function<void()>& on_complete);

// The signature check and the kind check on the downloaded bytes, then the
// file in a fresh private folder of `temp_folder`. Gives the file's path.
Result<std::filesystem::path> verify_and_store_installer(const UpdaterService& service,
                                                         const UpdateFound& update,
                                                         const DownloadBuffer& installer,
                                                         const std::filesystem::path& temp_folder);

// The shell's clean-up, then murmo-update started with the package; ends
// the process with exit code 0 once it runs. When it cannot be started the
// tray icon and windows come back and the system's text is returned; without
// pkexec nothing is started (kNoConsentProgram).
Result<void> hand_over(const std::filesystem::path& package);

}  // namespace murmo::updater
