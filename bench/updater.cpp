// What an update costs.
//  - Verifying a 64 MiB installer against its minisign signature, in both
//    forms (hashed "ED", the default, and legacy "Ed"), next to Debian's
//    `minisign -V` checking the same file: ratio ours / minisign (goal: at
//    most 1.2).
//  - The peak memory of an installation of a 64 MiB package served by the
//    fake backend (download, signature check, writing the file): the
//    process's peak resident memory above what it held before, against the
//    goal of the file's size plus under 32 MiB.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "../tests/fake_backend/fake_backend.h"
#include "real_times.h"
#include "unit/updater/minisign_peer.h"
#include "updater/install.h"
#include "updater/minisign.h"

// POSIX leaves this declaration to the program. posix_spawnp below passes it on, so the child gets
// this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using murmo::testing::MinisignPeer;

constexpr size_t kInstallerBytes = size_t{64} << 20;
constexpr double kGoalRatio = 1.2;
constexpr int kRuns = 5;
constexpr double kMemoryGoalExtraMiB = 32;
constexpr double kMiB = 1024.0 * 1024.0;

fs::path source_dir() {
    if (const char* from_env = std::getenv("MURMO_SOURCE_DIR")) return from_env;
    return fs::path(__FILE__).parent_path().parent_path();
}

// One key pair, one installer and both of its signatures. The content exists twice: in memory for
// our verification, and on disk for the minisign tool and for the backend that serves it.
struct Fixture {
    MinisignPeer peer;
    std::vector<uint8_t> content;
    std::string hashed;  // the signature texts, as a manifest carries them
    std::string legacy;

    // The order matters: the file must be complete before it is signed, and both forms of
    // signature land in the same .minisig file, so the legacy one has to be moved away before the
    // next signing.
    Fixture() {
        content.resize(kInstallerBytes);
        // A fixed seed gives the same bytes on every run, so the timings compare like with like.
        std::mt19937_64 random(5);
        const std::string header = "!<arch>\ndebian-binary   ";
        // Fills eight bytes at a time. 64 MiB is a multiple of 8, so no tail is left unfilled;
        // another size could leave up to seven zero bytes.
        for (size_t i = 0; i + 8 <= content.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(&content[i], &word, 8);
        }
        // Written over the random bytes, hence after them: the first 24 bytes become the start of
        // an ar archive whose first member is debian-binary, as in a .deb package.
        std::memcpy(content.data(), header.data(), header.size());
        murmo::testing::write_whole(
            file(), std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
        hashed = murmo::testing::to_base64(peer.sign(file()));
        (void)peer.sign(file(), /*legacy=*/true);
        // The legacy signature has just replaced the hashed one on disk. Moving it aside lets the
        // last signing put a hashed signature back under the default name, so hashed_signature()
        // and legacy_signature() both exist afterwards.
        fs::rename(file().string() + ".minisig", legacy_signature());
        legacy = murmo::testing::to_base64(murmo::testing::read_whole(legacy_signature()));
        (void)peer.sign(file());
    }

    fs::path file() const { return peer.folder() / "Murmo-0.1.17.deb"; }
    fs::path hashed_signature() const { return file().string() + ".minisig"; }
    fs::path legacy_signature() const { return peer.folder() / "legacy.minisig"; }
};

// Built on first use, so the random fill and the three signings are paid once. The benchmarks and
// the memory measurement share it, and references to it stay valid until the process ends.
Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

// True only when the tool could be started, was waited for, ended by itself and returned 0. A
// signal or any other exit status counts as a failed verification.
bool minisign_verifies(const fs::path& signature) {
    const Fixture& f = fixture();
    std::vector<std::string> words = {"minisign",
                                      "-V",
                                      "-q",
                                      "-p",
                                      (f.peer.folder() / "key.pub").string(),
                                      "-m",
                                      f.file().string(),
                                      "-x",
                                      signature.string()};
    // These pointers lead into the strings of words, which must therefore stay unchanged until the
    // spawn; the closing null marks the end of the arguments.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, "minisign", nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Form { Hashed, Legacy };

// Calling fixture() before the loop keeps its construction out of the timing. The content is
// already in memory here, so no file reading is measured.
void BM_Ours(benchmark::State& state, Form form) {
    const Fixture& f = fixture();
    const std::string key = f.peer.public_key_setting();
    const std::string& signature = form == Form::Hashed ? f.hashed : f.legacy;
    for (auto _ : state) {
        if (!murmo::updater::verify_minisign_texts(key, signature, f.content))
            state.SkipWithError("did not verify");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInstallerBytes));
}

// Each iteration starts a process and waits for its end, so the time includes the start of the
// tool and its reading of the file.
void BM_Minisign(benchmark::State& state, Form form) {
    const fs::path signature =
        form == Form::Hashed ? fixture().hashed_signature() : fixture().legacy_signature();
    for (auto _ : state) {
        if (!minisign_verifies(signature)) state.SkipWithError("minisign -V failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInstallerBytes));
}

// The second argument completes the name, here BM_Ours/hashed, which main uses to look up the
// time. A changed name here silently drops the ratio there.
BENCHMARK_CAPTURE(BM_Ours, hashed, Form::Hashed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);
BENCHMARK_CAPTURE(BM_Minisign, hashed, Form::Hashed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);
BENCHMARK_CAPTURE(BM_Ours, legacy, Form::Legacy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);
BENCHMARK_CAPTURE(BM_Minisign, legacy, Form::Legacy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);

// VmRSS or VmHWM of this process, in bytes.
double status_bytes(std::string_view field) {
    // The kernel writes such a line as the field, blanks, a number and kB. stod skips the blanks
    // and stops at the unit, so a value of 2048 kB gives 2097152. A field that is not found gives
    // 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) * 1024;
    }
    return 0;
}

// One installation up to the hand-over, its peak resident memory above what
// the process held before.
void measure_installation_memory() {
    // Fetched before the baseline is read, so the fixture's own 64 MiB copy counts as memory
    // already held and not as growth.
    const Fixture& f = fixture();
    murmo::testing::FakeBackend backend(source_dir());
    // The backend serves the folder the fixture wrote to, which is why the download address below
    // ends in that file's name.
    backend.configure({{"releases_dir", f.peer.folder().string()}});
    murmo::shell::UpdaterSettings settings;
    settings.endpoints = {backend.url("/unused")};
    settings.pubkey = f.peer.public_key_setting();
    murmo::Result<murmo::updater::UpdaterService> service =
        murmo::updater::build_updater(settings, "0.1.16", murmo::updater::this_target("deb"));
    // Written by hand in place of a manifest's answer: it carries the hashed signature, and its
    // version is above the 0.1.16 the service was built with.
    const murmo::updater::UpdateFound update{
        "0.1.17", std::nullopt, std::nullopt,
        backend.url("/storage/v1/object/public/releases/" + f.file().filename().string()), f.hashed};
    murmo::testing::TempDir temp;

    // The peak starts again from what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = status_bytes("VmRSS:");
    {
        // The buffer stays alive while the installer is verified and stored, so the peak covers
        // the download together with both later steps.
        murmo::Result<murmo::updater::DownloadBuffer> downloaded =
            murmo::updater::download_installer(*service, update, [] {});
        if (!downloaded) {
            std::printf("installation: %s\n", downloaded.error().c_str());
            return;
        }
        murmo::Result<fs::path> stored =
            murmo::updater::verify_and_store_installer(*service, update, *downloaded, temp.path);
        if (!stored) {
            std::printf("installation: %s\n", stored.error().c_str());
            return;
        }
    }
    // VmHWM is a high-water mark: it still shows the peak although the buffer has been released by
    // now.
    const double extra = status_bytes("VmHWM:") - before;
    std::printf(
        "installation of a %.0f MiB package: peak resident memory grew by %.1f MiB (goal: under "
        "%.0f MiB, the file + %.0f MiB)\n",
        kInstallerBytes / kMiB, extra / kMiB, kInstallerBytes / kMiB + kMemoryGoalExtraMiB,
        kMemoryGoalExtraMiB);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<murmo::bench::RealTimes> times = murmo::bench::run_benchmarks(argc, argv);
    if (!times) return 1;

    auto& nanos = *times;
    // A filter on the command line can leave out either half of a pair, so the ratio needs both.
    // Times of 240 and 200 print as 1.20. Missing the goal does not change the exit status.
    for (const char* form : {"hashed", "legacy"}) {
        const std::string ours = std::string("BM_Ours/") + form;
        const std::string tool = std::string("BM_Minisign/") + form;
        if (nanos.contains(ours) && nanos.contains(tool)) {
            std::printf("verifying 64 MiB (%s), ours / minisign -V: %.2f (goal: at most %.1f)\n", form,
                        nanos[ours] / nanos[tool], kGoalRatio);
        }
    }
    // Runs after the benchmarks whatever the filter chose, and builds the fixture itself if none
    // of them did.
    measure_installation_memory();
    return 0;
}
