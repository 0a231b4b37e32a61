/*
 * Carries the token pair between memory and disk. Reading takes the file's bytes, unseals them
 * when they are in sealed form and parses the JSON; writing makes the JSON, seals it if the secret
 * store can, and replaces the file. The functions ending in _locked do not lock; persist_session
 * takes the lock and then calls its _locked form. The mutex is not recursive, so a thread already
 * holding it must call persist_session_locked.
 */
#include "config/session_file.h"

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/private_file.h"
#include "config/data_files.h"
#include "config/paths.h"
#include "config/strict_json.h"
#include "logging/logging.h"
#include "platform/secret_store.h"

namespace murmo {
namespace {

constexpr std::string_view kUserJwtMember = "user_jwt";
constexpr std::string_view kRefreshTokenMember = "refresh_token";
constexpr std::size_t kArrayFormLength = 2;

std::atomic<bool> g_plain_session_warned{false};

}  // namespace

std::optional<StoredSession> parse_session_text(std::string_view text) {
    // Only the top-level names must be unambiguous; what an extra member holds
    // is not ours to judge.
    const std::optional<nlohmann::json> document =
        parse_strict_json(text, {.repeated = RepeatedMembers::RefusedAtTop});
    if (!document) {
        return std::nullopt;
    }
    if (document->is_array()) {
        if (document->size() != kArrayFormLength || !(*document)[0].is_string() ||
            !(*document)[1].is_string()) {
            return std::nullopt;
        }
        return StoredSession{(*document)[0].get<std::string>(), (*document)[1].get<std::string>()};
    }
    if (!document->is_object()) {
        return std::nullopt;
    }
    const auto user_jwt = document->find(kUserJwtMember);
    const auto refresh_token = document->find(kRefreshTokenMember);
    if (user_jwt == document->end() || refresh_token == document->end() || !user_jwt->is_string() ||
        !refresh_token->is_string()) {
        return std::nullopt;
    }
    return StoredSession{user_jwt->get<std::string>(), refresh_token->get<std::string>()};
}

std::string session_json_text(const StoredSession& session) {
    // ordered_json keeps members in insertion order; the plain json type would sort them and put
    // refresh_token first.
    nlohmann::ordered_json document;
    document[std::string(kUserJwtMember)] = session.user_jwt;
    document[std::string(kRefreshTokenMember)] = session.refresh_token;
    // Bytes that are not valid UTF-8 are written as U+FFFD instead of making dump throw.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<StoredSession> load_session() {
    std::optional<std::string> bytes = read_small_file(session_json_path());
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<StoredSession> session;
    if (is_sealed_form(*bytes)) {
        // A sealed file that cannot be unsealed gives no session, the same as a missing one; the
        // sealed bytes are not tried as plain JSON.
        if (std::optional<std::string> plain = unprotect_for_user(*bytes)) {
            session = parse_session_text(*plain);
        }
    } else {
        session = parse_session_text(*bytes);
    }
    if (session) {
        LOG_INFO(logging::kConfig, "Sessão restaurada de ~/.murmo/session.json ✓");
    }
    return session;
}

std::mutex& session_write_lock() {
    // The first call creates the mutex, and the language guarantees that threads arriving together
    // get the same one.
    static std::mutex lock;
    return lock;
}

void persist_session(const StoredSession& session) {
    std::lock_guard held(session_write_lock());
    persist_session_locked(session);
}

void persist_session_locked(const StoredSession& session) {
    const std::filesystem::path path = session_json_path();
    ensure_private_folder(path.parent_path());

    std::string text = session_json_text(session);
    std::string bytes;
    if (Result<std::string> sealed = protect_for_user(text)) {
        bytes = std::move(sealed).value();
    } else {
        // exchange sets the flag and returns its old value in one step, so the warning appears
        // once per process even when threads save at the same time.
        if (!g_plain_session_warned.exchange(true)) {
            LOG_WARN(logging::kConfig, "Cofre de senhas indisponível ({}) — sessão gravada sem proteção",
                     sealed.error());
        }
        bytes = std::move(text);
    }

    if (Result<void> written = write_private_file(path, bytes); !written) {
        LOG_WARN(logging::kConfig, "Falha ao persistir sessão: {}", written.error());
        return;
    }
    LOG_DEBUG(logging::kConfig, "Sessão persistida em {}", path.string());
}

Result<void> remove_session_file_locked() {
    std::error_code error;
    std::filesystem::remove(session_json_path(), error);
    // remove reports a missing file by returning false with `error` clear, so this branch is for
    // real failures.
    if (error) {
        return make_error(error.message());
    }
    return {};
}

}  // namespace murmo
