// Stands in for pkexec in the updater's tests, found first in PATH. It
// records how it was called and what it was handed, then waits for the
// test's word before it ends, as the real one waits for the package tool.
//
// In the folder named by MURMO_TEST_PKEXEC_REPORT it writes report.json:
//   {"args": [...], "descriptors": [0, 1, 2], "parent": "/path/of/the/parent/program",
//    "folder_mode": 448, "file_mode": 384}
// and a copy of the package (the last argument) as package.deb; it ends with
// status 0 once a file "go" appears there (or after a minute).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::seconds kGoTimeout{60};
constexpr std::chrono::milliseconds kPollInterval{20};

// Read before anything else is opened; the listing's own descriptor is left out.
std::vector<int> open_descriptors() {
    std::vector<int> descriptors;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return descriptors;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(folder)) descriptors.push_back(fd);
    }
    closedir(folder);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<int> descriptors = open_descriptors();
    const char* report_folder = std::getenv("MURMO_TEST_PKEXEC_REPORT");
    if (report_folder == nullptr || argc < 2) return 127;
    const std::filesystem::path folder = report_folder;

    nlohmann::json report;
    report["args"] = std::vector<std::string>(argv, argv + argc);
    report["descriptors"] = descriptors;
    std::error_code ignored;
    report["parent"] =
        std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/exe", ignored).string();
    const std::filesystem::path package = argv[argc - 1];
    report["folder_mode"] = mode_of(package.parent_path());
    report["file_mode"] = mode_of(package);
    std::filesystem::copy_file(package, folder / "package.deb",
                               std::filesystem::copy_options::overwrite_existing, ignored);
    {
        std::ofstream out(folder / "report.json.part");
        out << report.dump() << "\n";
    }
    std::filesystem::rename(folder / "report.json.part", folder / "report.json", ignored);

    const auto deadline = std::chrono::steady_clock::now() + kGoTimeout;
    while (!std::filesystem::exists(folder / "go") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
    return 0;
}
