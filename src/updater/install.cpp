#include "updater/install.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "logging/logging.h"
#include "platform/process.h"
#include "shell/event_names.h"
#include "shell/hand_over.h"
#include "shell/release_build.h"
#include "transcribe/http.h"
#include "updater/installer_file.h"
#include "updater/linux_profile.h"
#include "updater/minisign.h"

namespace murmo::updater {
namespace {

// A second install alongside would download the same package again, and
// the first to hand over would end the process under the other.
std::atomic<bool> g_install_running{false};

struct InstallTurn {
    bool taken = !g_install_running.exchange(true);
    InstallTurn() = default;
    InstallTurn(const InstallTurn&) = delete;
    InstallTurn& operator=(const InstallTurn&) = delete;
    ~InstallTurn() {
        if (taken) g_install_running.store(false);
    }
};

}  // namespace

Result<nlohmann::ordered_json> install_update(const shell::Invocation& /*call*/) {
    const InstallTurn turn;
    if (!turn.taken) return make_error(std::string(kInstallRunning));
    Result<void> installed = install_update_task();
    // Only a failure comes back: success ends the process.
    return Error{installed ? std::string() : installed.error()};
}

Result<void> install_update_task() {
    Result<UpdaterService> service = build_updater_of_this_build();
    if (!service) return Error{service.error()};
    Result<std::optional<UpdateFound>> checked = check_for_update(*service);
    if (!checked) return Error{checked.error()};
    if (!*checked) return make_error(std::string(kNoUpdateAvailable));
    const UpdateFound& update = **checked;

    shell::emit(kUpdateDownloadingEvent);
    LOG_INFO(logging::kUpdater, "update: baixando versão {}", update.version);
    Result<DownloadBuffer> installer = download_installer(
        *service, update, [] { LOG_INFO(logging::kUpdater, "update: download concluído, instalando"); });
    if (!installer) return Error{installer.error()};

    Result<std::filesystem::path> package =
        verify_and_store_installer(*service, update, *installer, user_temp_folder());
    if (!package) return Error{package.error()};
    // The file is on disk; the memory can go before the hand-over.
    *installer = DownloadBuffer();
    Result<void> handed = hand_over(*package);
    // Back here only when the hand-over failed: nobody will install it.
    remove_installer_package(*package);
    return handed;
}

Result<DownloadBuffer> download_installer(const UpdaterService& service, const UpdateFound& update,
                                          const std::function<void()>& on_complete) {
    Result<DownloadBuffer> buffer = DownloadBuffer::reserve(service.download_limits.max_body_bytes);
    if (!buffer) return buffer;
    // The fetch stops at the cap before the buffer could overflow.
    FetchRequest request{update.url, "application/octet-stream", service.download_limits,
                         [&](std::span<const uint8_t> piece) { (void)buffer->append(piece); }};
    const FetchOutcome outcome = fetch(request);
    if (outcome.status == 0) return make_error(outcome.failure.value_or(""));
    if (!is_success_status(outcome.status)) {
        return make_error(
            fmt::format("`Download request failed with status: {}`", status_with_reason(outcome.status)));
    }
    if (outcome.failure) return make_error(*outcome.failure);
    on_complete();
    return buffer;
}

Result<std::filesystem::path> verify_and_store_installer(const UpdaterService& service,
                                                         const UpdateFound& update,
                                                         const DownloadBuffer& installer,
                                                         const std::filesystem::path& temp_folder) {
    if (Result<void> verified = verify_minisign_texts(service.pubkey, update.signature, installer.bytes());
        !verified) {
        return Error{verified.error()};
    }
    if (!is_debian_package(installer.bytes())) return make_error(std::string(kInvalidInstallerFormat));
    // Both names come from the re-printed version, which holds only letters,
    // digits, ".", "-" and "+".
    return write_installer_file(temp_folder, updater_folder_prefix(kProductName, update.version),
                                installer_file_name(kProductName, update.version, kDebianPackageExtension),
                                installer.bytes());
}

Result<void> hand_over(const std::filesystem::path& package) {
    // murmo-update asks for the administrator's consent through pkexec; without
    // it Murmo would end and come back with nothing installed.
    if (!program_in_path(kConsentProgram)) return make_error(std::string(kNoConsentProgram));
    Result<std::filesystem::path> own_executable = own_executable_path();
    if (!own_executable) return Error{own_executable.error()};
    const std::filesystem::path helper =
        installer_helper_path(shell::release_build().installer_helper, *own_executable);

    LOG_DEBUG(kUpdaterServiceTarget, "running the clean-up before exit");
    shell::clean_up_before_exit();
    Result<void> started =
        start_detached_program(helper, installer_helper_arguments(package, *own_executable, ::getpid()));
    if (!started) {
        shell::undo_clean_up_before_exit();
        return started;
    }
    shell::exit_process(0);
}

}  // namespace murmo::updater
