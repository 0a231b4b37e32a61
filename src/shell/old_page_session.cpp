#include "shell/old_page_session.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "logging/logging.h"
#include "shell/log_target.h"

namespace murmo::shell {
namespace {

// Where WebKitGTK keeps an origin's local storage under its base data
// directory: one SQLite database with the table ItemTable (key, value).
constexpr std::string_view kLocalStorageFolder = "localstorage";
constexpr std::string_view kDatabaseSuffix = ".localstorage";

// SECURE_DELETE zeroes what the DELETE frees; VACUUM rebuilds the file
// without earlier versions of the entries in its free pages; the TRUNCATE
// checkpoint writes the log's pages into the file and empties the log, and
// the close removes it.
constexpr const char* kWipe =
    "PRAGMA secure_delete = ON;"
    "DELETE FROM ItemTable WHERE key GLOB 'sb-?*-auth-token' OR key GLOB 'sb-?*-auth-token-*';";
constexpr const char* kRewrite = "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);";

struct CloseDatabase {
    void operator()(sqlite3* database) const { sqlite3_close(database); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

bool run_statements(sqlite3* database, const char* statements) {
    char* error = nullptr;
    if (sqlite3_exec(database, statements, nullptr, nullptr, &error) == SQLITE_OK) return true;
    LOG_WARN(kShellTarget, "Sessão antiga da página não apagada: {}",
             error != nullptr ? error : sqlite3_errmsg(database));
    sqlite3_free(error);
    return false;
}

}  // namespace

void wipe_old_page_session(const std::string& data_folder, std::string_view origin_id) {
    const std::filesystem::path path = std::filesystem::path(data_folder) / kLocalStorageFolder /
                                       (std::string(origin_id) + std::string(kDatabaseSuffix));
    std::error_code missing;
    if (!std::filesystem::is_regular_file(path, missing)) return;
    sqlite3* opened = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE, nullptr);
    Database database(opened);
    if (status != SQLITE_OK) {
        LOG_WARN(kShellTarget, "Sessão antiga da página não apagada: {}", sqlite3_errstr(status));
        return;
    }
    if (!run_statements(database.get(), kWipe) || sqlite3_changes(database.get()) == 0) return;
    if (run_statements(database.get(), kRewrite)) {
        LOG_INFO(kShellTarget, "Sessão antiga da página apagada do disco ✓");
    }
}

}  // namespace murmo::shell
