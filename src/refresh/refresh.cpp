/*
 * Renews the session by spending its refresh token at the backend, and lets one exchange run at a
 * time in the process. Both the background loop and direct callers go through refresh_jwt, which
 * either claims the shared RefreshTurn or waits for the holder's result. The holder reads the
 * current refresh token, posts it, has the answer classified, and then stores the new pair or
 * clears the session. Both changes are conditional on the spent token, because the main page may
 * hand over another pair while the request is under way. The main page is told only of changes
 * that were applied.
 */
#include "refresh/refresh.h"

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/exception_guard.h"
#include "base/threads.h"
#include "config/app_config.h"
#include "config/strict_json.h"
#include "logging/logging.h"
#include "refresh/jwt_expiry.h"
#include "refresh/token_answer.h"
#include "shell/event_names.h"
#include "shell/shell.h"
#include "transcribe/shared_http.h"

namespace murmo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTokenPath = "/auth/v1/token?grant_type=refresh_token";
constexpr std::string_view kHiddenSecret = "[oculto]";

// The exchange running now, and what the last one came to: a caller that
// finds one running waits for it instead of spending the same refresh token.
struct RefreshTurn {
    // Guards the fields below; it is not held during the exchange itself, so later callers can get
    // in and start waiting.
    std::mutex lock;
    std::condition_variable finished;
    bool running = false;
    // Grows by one with each finished exchange, which lets a waiter recognise the end of the one
    // it found running even if another has started since.
    uint64_t finished_count = 0;
    bool last_result = false;
};

RefreshTurn& refresh_turn() {
    static auto* turn = new RefreshTurn;  // never destroyed: detached threads wait on it
    return *turn;
}

// The backend's own words may quote what it was sent; those never reach the log.
std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
    for (const std::string_view secret : secrets) {
        // An empty text is found at every position, so replacing it would insert the placeholder
        // without end.
        if (secret.empty()) continue;
        // The search resumes behind the placeholder just written; otherwise a secret that happens
        // to occur inside the placeholder would be replaced again and again.
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kHiddenSecret.size())) {
            text.replace(at, secret.size(), kHiddenSecret);
        }
    }
    return text;
}

// The result of an exchange whose change to the session was not applied.
// Another refresh token held than the one spent means the main page handed
// a newer pair over meanwhile (perhaps renewed with this very token): that
// pair is the live session. None held means there is no session to renew.
bool result_of_unapplied(SessionChange change) {
    if (change == SessionChange::SignedOut) {
        return false;
    }
    LOG_DEBUG(logging::kRefresh,
              "jwt-refresh: a página entregou uma sessão mais nova durante a troca — mantida");
    return true;
}

bool store_renewed(AppConfig& config, const std::string& spent, RenewedTokens renewed) {
    // Copies both tokens for the event before they are moved into the session below; built later,
    // the payload would carry moved-from strings.
    ordered_json payload{{"access_token", renewed.access_token}, {"refresh_token", renewed.refresh_token}};
    const SessionChange change = set_session_tokens_if_current(config, spent, std::move(renewed.access_token),
                                                               std::move(renewed.refresh_token));
    if (change != SessionChange::Applied) {
        return result_of_unapplied(change);
    }
    shell::emit_to(shell::kMainLabel, kTokensRefreshedEvent, std::move(payload));
    LOG_INFO(logging::kRefresh, "jwt-refresh: JWT renovado ✓");
    return true;
}

bool end_revoked_session(AppConfig& config, const std::string& spent) {
    const SessionChange change = clear_session_tokens_if_current(config, spent);
    if (change != SessionChange::Applied) {
        return result_of_unapplied(change);
    }
    LOG_WARN(
        logging::kRefresh,
        "jwt-refresh: refresh token revogado — sessão local descartada; abra o Murmo e faça login novamente");
    shell::emit_to(shell::kMainLabel, kSessionClearedEvent);
    return false;
}

bool exchange_refresh_token() {
    const std::shared_ptr<AppConfig> config = shell::try_state<AppConfig>();
    if (!config) {
        return false;
    }
    // This one value is both sent and later compared with the session, so the answer is applied
    // against exactly the token it was obtained with.
    const std::optional<std::string> spent = current_refresh_token(*config);
    if (!spent) {
        LOG_DEBUG(logging::kRefresh, "jwt-refresh: sem refresh token ainda, ignorando");
        return false;
    }
    Result<json> answer = post_token_refresh(token_url(config->supabase_url), config->anon_key, *spent);
    // No usable answer leaves the session untouched, so a later check can try again with the same
    // refresh token.
    if (!answer) {
        LOG_WARN(logging::kRefresh, "jwt-refresh: falhou — {}", answer.error());
        return false;
    }
    TokenAnswer meaning = read_token_answer(*answer);
    if (auto* renewed = std::get_if<RenewedTokens>(&meaning)) {
        return store_renewed(*config, *spent, std::move(*renewed));
    }
    if (std::holds_alternative<RevokedSession>(meaning)) {
        return end_revoked_session(*config, *spent);
    }
    const auto& unexpected = std::get<UnexpectedTokenAnswer>(meaning);
    LOG_WARN(logging::kRefresh, "jwt-refresh: resposta inesperada do Supabase: {} {}",
             without_secrets(unexpected.error_code, {*spent, config->anon_key}),
             without_secrets(unexpected.detail, {*spent, config->anon_key}));
    return false;
}

// Hands the turn back. The result and the count change under the same lock as running, so a woken
// waiter sees all three together.
void finish_turn(RefreshTurn& turn, bool result) {
    std::lock_guard lock(turn.lock);
    turn.running = false;
    turn.last_result = result;
    ++turn.finished_count;
    turn.finished.notify_all();
}

void check_once() {
    const std::shared_ptr<AppConfig> config = shell::try_state<AppConfig>();
    // With no access token held the check counts as due; the exchange then stops before any
    // request if there is no refresh token either.
    if (config && refresh_is_due(current_user_jwt(*config), unix_now_seconds())) {
        (void)refresh_jwt();
    }
}

void report_check_failure(std::optional<std::string_view> what) {
    LOG_ERROR(logging::kRefresh, "jwt-refresh: verificação interrompida por exceção: {}",
              what.value_or("exceção desconhecida"));
}

}  // namespace

std::string token_url(std::string_view supabase_url) {
    return without_trailing_slashes(supabase_url) + std::string(kTokenPath);
}

Result<json> post_token_refresh(const std::string& url, const std::string& anon_key,
                                const std::string& refresh_token) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"apikey", anon_key}, {"Content-Type", "application/json"}};
    // The replace handler puts a substitute character where the token is not valid UTF-8; the
    // default handler would throw from dump.
    request.body =
        ordered_json{{"refresh_token", refresh_token}}.dump(-1, ' ', false, json::error_handler_t::replace);
    const HttpOutcome outcome = send_request(shared_http(), std::move(request));
    // Only a failed transfer ends here. An answer with an error status goes on to be parsed, since
    // its body is what tells a revoked session from other refusals.
    if (outcome.failure) {
        return make_error(describe_http_failure(*outcome.failure));
    }
    // A repeated member keeps its last value, as a plain JSON reader takes it.
    std::optional<json> body =
        parse_strict_json(outcome.answer->body, {.repeated = RepeatedMembers::Allowed});
    if (!body) {
        return make_error(std::string(kUndecodableBodyText));
    }
    return std::move(*body);
}

bool refresh_jwt() {
    RefreshTurn& turn = refresh_turn();
    {
        std::unique_lock lock(turn.lock);
        if (turn.running) {
            // If 4 exchanges have finished, the running one will be number 5, and the wait ends
            // once the count reaches 5. Waiting for running to turn false could miss that moment
            // when a new exchange starts before this thread wakes. The result read is that of the
            // latest finished exchange.
            const uint64_t awaited = turn.finished_count + 1;
            turn.finished.wait(lock, [&] { return turn.finished_count >= awaited; });
            return turn.last_result;
        }
        // Claimed under the same lock as the test above, so two callers cannot both find the turn
        // free.
        turn.running = true;
    }
    bool result = false;
    try {
        result = exchange_refresh_token();
    } catch (...) {
        // The turn must be handed back before the exception travels on; with running left true,
        // every later caller would wait forever. Those already waiting get false.
        finish_turn(turn, false);
        throw;
    }
    finish_turn(turn, result);
    return result;
}

void jwt_refresh_loop() {
    std::this_thread::sleep_for(kFirstRefreshCheckDelay);
    for (;;) {
        // An exception that got past this call would end the loop, and the periodic renewals with
        // it.
        run_catching(check_once, report_check_failure);
        std::this_thread::sleep_for(kRefreshCheckPause);
    }
}

void spawn_jwt_refresh() {
    spawn_thread("jwt-refresh", [] { jwt_refresh_loop(); });
}

}  // namespace murmo
