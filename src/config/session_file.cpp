#include "config/session_file.h"

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "config/data_files.h"
#include "config/paths.h"
#include "config/utf8.h"
#include "logging/logging.h"
#include "platform/secret_store.h"

namespace murmo {
namespace {

constexpr std::string_view kUserJwtMember = "user_jwt";
constexpr std::string_view kRefreshTokenMember = "refresh_token";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kArrayFormLength = 2;

// Follows the reader's events and refuses, as early as it can, anything that
// is not one of the two accepted shapes. Returning false stops the reader.
struct StrictSessionReader {
    using json = nlohmann::json;
    enum class Shape { Unknown, Object, Array };

    Shape shape = Shape::Unknown;
    int depth = 0;
    std::set<std::string, std::less<>> seen_members;
    std::string member;
    std::optional<std::string> user_jwt;
    std::optional<std::string> refresh_token;
    std::vector<std::string> items;

    bool wanted_member() const { return member == kUserJwtMember || member == kRefreshTokenMember; }

    // A value that is not a string, at whatever place.
    bool other_value() {
        if (depth == 0) {
            return false;
        }
        if (depth == 1) {
            return shape == Shape::Object && !wanted_member();
        }
        return true;
    }

    bool open(Shape opened) {
        if (depth == 0) {
            shape = opened;
        } else if (!other_value()) {
            return false;
        }
        ++depth;
        return true;
    }

    bool null() { return other_value(); }
    bool boolean(bool /*value*/) { return other_value(); }
    bool number_integer(json::number_integer_t /*value*/) { return other_value(); }
    bool number_unsigned(json::number_unsigned_t /*value*/) { return other_value(); }
    bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) {
        return other_value();
    }
    bool binary(json::binary_t& /*value*/) { return other_value(); }

    bool string(json::string_t& value) {
        if (depth != 1) {
            return depth > 1;
        }
        if (shape == Shape::Array) {
            if (items.size() == kArrayFormLength) {
                return false;
            }
            items.push_back(std::move(value));
        } else if (member == kUserJwtMember) {
            user_jwt = std::move(value);
        } else if (member == kRefreshTokenMember) {
            refresh_token = std::move(value);
        }
        return true;
    }

    bool start_object(std::size_t /*size*/) { return open(Shape::Object); }
    bool start_array(std::size_t /*size*/) { return open(Shape::Array); }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }

    bool key(json::string_t& name) {
        if (depth != 1) {
            return true;
        }
        if (!seen_members.insert(name).second) {
            return false;
        }
        member = std::move(name);
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    std::optional<StoredSession> session() && {
        if (shape == Shape::Object && user_jwt && refresh_token) {
            return StoredSession{std::move(*user_jwt), std::move(*refresh_token)};
        }
        if (shape == Shape::Array && items.size() == kArrayFormLength) {
            return StoredSession{std::move(items[0]), std::move(items[1])};
        }
        return std::nullopt;
    }
};

std::atomic<bool> g_plain_session_warned{false};

}  // namespace

std::optional<StoredSession> parse_session_text(std::string_view text) {
    // The reader would skip a byte-order mark silently and stop at a NUL byte
    // as if the text ended there; neither is JSON.
    if (!is_valid_utf8(text) || text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark ||
        text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        StrictSessionReader reader;
        const bool accepted = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                                        nlohmann::json::input_format_t::json, /*strict=*/true,
                                                        /*ignore_comments=*/false);
        if (!accepted) {
            return std::nullopt;
        }
        return std::move(reader).session();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string session_json_text(const StoredSession& session) {
    nlohmann::ordered_json document;
    document[std::string(kUserJwtMember)] = session.user_jwt;
    document[std::string(kRefreshTokenMember)] = session.refresh_token;
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<StoredSession> load_session() {
    std::optional<std::string> bytes = read_small_file(session_json_path());
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<StoredSession> session;
    if (is_sealed_form(*bytes)) {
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
    if (error) {
        return make_error(error.message());
    }
    return {};
}

}  // namespace murmo
