// The wipe of an earlier page client's session, on a local-storage database
// laid out as WebKit writes it: a table of UTF-16 values in write-ahead-log
// mode, left with its log unmerged as a killed network process leaves it.
#include "shell/old_page_session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "unit/scoped_env.h"

namespace murmo::shell {
namespace {

namespace fs = std::filesystem;

// Names the database file: storage for this origin lies in
// localstorage/murmo_localhost_0.localstorage under the folder given to the wipe.
constexpr std::string_view kOrigin = "murmo_localhost_0";

// Follows each character with a zero byte, which is little-endian UTF-16 for ASCII input alone:
// "1" becomes 31 00. Accented text would come out wrong, so the test values stay within ASCII.
std::string utf16(std::string_view ascii) {
    std::string wide;
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

// Reads in binary so that the search sees the exact bytes on disk. A file that cannot be opened
// gives an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class OldPageSession : public ::testing::Test {
  protected:
    fs::path database() const {
        return folder_.path / "localstorage" / (std::string(kOrigin) + ".localstorage");
    }

    // Each value written in turn, as a page rewrites its entries; the log is
    // left unmerged at the end.
    void write_storage(const std::vector<std::pair<std::string, std::string>>& writes) {
        fs::create_directories(database().parent_path());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
        // Closing the last connection normally merges the log into the database and deletes it.
        // This has to be set before the close, or the -wal file the test depends on would be gone.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // With secure_delete off, SQLite leaves replaced values readable in freed pages, which is
        // the residue the wipe has to remove. The REPLACE clause on the key lets a plain INSERT of
        // an existing key take the place of the old row.
        ASSERT_EQ(sqlite3_exec(db,
                               "PRAGMA secure_delete = OFF; PRAGMA journal_mode = WAL;"
                               "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
                               "value BLOB NOT NULL ON CONFLICT FAIL)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?, ?)", -1, &insert, nullptr),
                  SQLITE_OK);
        for (const auto& [key, value] : writes) {
            // Values are bound as UTF-16 blobs and keys as ordinary text. SQLITE_TRANSIENT makes
            // SQLite copy the bytes, as blob dies at the end of each turn while the binding stays
            // on the statement.
            const std::string blob = utf16(value);
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(insert);
        }
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one open.
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }

    std::map<std::string, std::string> entries() const {
        std::map<std::string, std::string> found;
        sqlite3* db = nullptr;
        // Opened read-only so that looking at the result does not alter its rows. If the query
        // cannot be prepared, the map is simply empty.
        sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT key, value FROM ItemTable", -1, &select, nullptr) == SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW) {
                // The pointer is valid only until the next step, so the bytes are copied at once.
                // The length comes from SQLite because UTF-16 text is full of zero bytes that
                // would end a C string early.
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select, 1));
                found[reinterpret_cast<const char*>(sqlite3_column_text(select, 0))] =
                    std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(select, 1)));
            }
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        return found;
    }

    // The files of the storage folder that hold `secret`, in UTF-16 or UTF-8.
    std::vector<std::string> files_holding(std::string_view secret) const {
        std::vector<std::string> found;
        // Searches the raw files, log included, and not the table. A deleted value can survive in
        // a free page or an old log frame where no SELECT would show it.
        for (const auto& entry : fs::directory_iterator(database().parent_path())) {
            const std::string bytes = read_bytes(entry.path());
            if (bytes.find(utf16(secret)) != std::string::npos || bytes.find(secret) != std::string::npos) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }

    murmo::testing::TempDir folder_;
};

TEST_F(OldPageSession, TheClientsEntriesGoWithEveryEarlierValueAndTheRestStays) {
    // Three sessions in turn under the client's key (each refresh rewrote it;
    // the longer ones, with more of their user's data, spill over several
    // database pages), its companions, and entries of the pages that are not
    // the client's.
    const auto session = [](std::string_view refresh_token, size_t user_data) {
        // The token stands at the front and the filler behind it sets the size: 8000 characters
        // take 16000 bytes in UTF-16, more than a default 4096-byte page holds.
        return "{\"refresh_token\":\"" + std::string(refresh_token) + "\",\"user\":\"" +
               std::string(user_data, 'u') + "\"}";
    };
    // Keys of the form sb-<project>-auth-token go, with or without a further "-" suffix such as
    // -user or -code-verifier. The last two are near misses that must stay: one has an extra
    // letter, the other no project part.
    write_storage({{"sb-127-auth-token", session("primeiro-refresh", 8000)},
                   {"murmo:onboarded-v2", "1"},
                   {"sb-127-auth-token", session("segundo-refresh", 3000)},
                   {"qx-best-tennis", "12"},
                   {"sb-127-auth-token", session("terceiro-refresh", 100)},
                   {"sb-meu-projeto-auth-token-user", "{\"email\":\"ana@example.com\"}"},
                   {"sb-127-auth-token-code-verifier", "verificador-secreto"},
                   {"sb-127-auth-tokens", "outro"},
                   {"sb-auth-token", "sem-projeto"}});
    // These two checks keep the test honest. If the log were already merged, or the first token
    // already gone from disk after being replaced twice, the searches after the wipe would prove
    // nothing.
    ASSERT_TRUE(fs::exists(fs::path(database().string() + "-wal")));
    ASSERT_FALSE(files_holding("primeiro-refresh").empty());

    wipe_old_page_session(folder_.path.string(), kOrigin);
    // Checked before entries() opens the database again, since opening one in WAL mode can bring
    // its log file back.
    EXPECT_FALSE(fs::exists(fs::path(database().string() + "-wal")));

    EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"murmo:onboarded-v2", utf16("1")},
                                                             {"qx-best-tennis", utf16("12")},
                                                             {"sb-127-auth-tokens", utf16("outro")},
                                                             {"sb-auth-token", utf16("sem-projeto")}}));
    for (const char* secret : {"primeiro-refresh", "segundo-refresh", "terceiro-refresh", "ana@example.com",
                               "verificador-secreto"}) {
        // Comparing with an empty list, and not just testing for emptiness, makes a failure print
        // the names of the files that still hold the secret.
        EXPECT_EQ(files_holding(secret), std::vector<std::string>{}) << secret;
    }
}

TEST_F(OldPageSession, NoDatabaseOrOneWithoutTheClientsEntriesIsLeftAsItIs) {
    // Runs before write_storage creates the folder, so the check after it shows that the wipe does
    // not create storage where there was none.
    wipe_old_page_session(folder_.path.string(), kOrigin);
    EXPECT_FALSE(fs::exists(database().parent_path()));

    write_storage({{"murmo:onboarded-v2", "1"}});
    wipe_old_page_session(folder_.path.string(), kOrigin);
    EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"murmo:onboarded-v2", utf16("1")}}));
}

}  // namespace
}  // namespace murmo::shell
