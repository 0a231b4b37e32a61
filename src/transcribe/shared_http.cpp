#include "transcribe/shared_http.h"

#include <curl/curl.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/exception_guard.h"
#include "base/threads.h"
#include "logging/logging.h"
#include "transcribe/transfer.h"

namespace murmo {

namespace {

struct PendingRequest {
    HttpRequest request;
    std::function<void(HttpOutcome)> on_done;
};

struct RunningTransfer {
    TransferPtr transfer;
    std::function<void(HttpOutcome)> on_done;
};

}  // namespace

struct SharedHttp {
    CURLSH* share = nullptr;
    // One lock per kind of shared data, so a DNS look-up never waits for
    // the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // Touched by the worker alone, apart from curl_multi_wakeup.
    CURLM* multi = nullptr;

    std::mutex incoming_lock;
    std::vector<PendingRequest> incoming;
};

namespace {

// The longest the worker sleeps when libcurl names no earlier time-out of
// its own; new requests wake it at once, so an idle client stays quiet.
constexpr int kIdlePollMs = 60'000;

thread_local bool g_on_http_worker = false;

[[noreturn]] void stop_process(const char* what, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", what, cause.c_str());
    std::abort();
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedHttp*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedHttp*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

void report_completion_failure(std::optional<std::string_view> what) {
    if (what) {
        LOG_ERROR(logging::kTranscribe, "Tarefa HTTP encerrada por exceção: {}", *what);
    } else {
        LOG_ERROR(logging::kTranscribe, "Tarefa HTTP encerrada por exceção desconhecida");
    }
}

void build_client(SharedHttp& http) {
    const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) stop_process("cliente HTTP compartilhado", curl_easy_strerror(global));
    http.share = curl_share_init();
    if (http.share == nullptr) stop_process("cliente HTTP compartilhado", "curl_share_init failed");
    const auto share_option = [&](CURLSHoption option, auto value) {
        const CURLSHcode code = curl_share_setopt(http.share, option, value);
        if (code != CURLSHE_OK) stop_process("cliente HTTP compartilhado", curl_share_strerror(code));
    };
    share_option(CURLSHOPT_USERDATA, static_cast<void*>(&http));
    share_option(CURLSHOPT_LOCKFUNC, &lock_share);
    share_option(CURLSHOPT_UNLOCKFUNC, &unlock_share);
    share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    http.multi = curl_multi_init();
    if (http.multi == nullptr) stop_process("runtime HTTP compartilhado", "curl_multi_init failed");
}

TransferSettings shared_settings(SharedHttp& http) {
    TransferSettings settings;
    settings.share = http.share;
    settings.total_timeout_ms = static_cast<long>(shared_http_total_timeout().count());
    settings.max_connection_age_seconds = static_cast<long>(kHttpPoolIdleTimeout.count());
    return settings;
}

void deliver(const std::function<void(HttpOutcome)>& on_done, HttpOutcome outcome) {
    run_catching([&] { on_done(std::move(outcome)); }, report_completion_failure);
}

void begin_transfer(SharedHttp& http, PendingRequest pending,
                    std::unordered_map<CURL*, RunningTransfer>& running) {
    PreparedTransfer prepared = prepare_transfer(pending.request, shared_settings(http));
    if (!prepared.transfer) {
        deliver(pending.on_done, {std::nullopt, std::move(prepared.refused)});
        return;
    }
    CURL* handle = transfer_handle(*prepared.transfer);
    if (curl_multi_add_handle(http.multi, handle) != CURLM_OK) {
        deliver(pending.on_done, {std::nullopt, HttpFailure{HttpFailureKind::Send, pending.request.url}});
        return;
    }
    running.emplace(handle, RunningTransfer{std::move(prepared.transfer), std::move(pending.on_done)});
}

void finish_done_transfers(SharedHttp& http, std::unordered_map<CURL*, RunningTransfer>& running) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(http.multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        const auto found = running.find(message->easy_handle);
        if (found == running.end()) continue;
        RunningTransfer done = std::move(found->second);
        running.erase(found);
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(http.multi, transfer_handle(*done.transfer));
        deliver(done.on_done, transfer_outcome(*done.transfer, code));
    }
}

// Woken by a hand-over, the worker would otherwise take the CPU from the
// thread that woke it (the hotkey receiver, starting a recording) for its
// whole burst of work. As a batch thread it keeps its share of the CPU but
// waits for the waker's turn to end. Failing that, it runs as it is.
void yield_to_wakers() {
    sched_param parameters{};
    (void)sched_setscheduler(0, SCHED_BATCH, &parameters);
}

// The worker: every transfer of the client is driven here, side by side.
[[noreturn]] void drive_transfers(SharedHttp& http) {
    g_on_http_worker = true;
    yield_to_wakers();
    std::unordered_map<CURL*, RunningTransfer> running;
    for (;;) {
        std::vector<PendingRequest> arrived;
        {
            std::lock_guard lock(http.incoming_lock);
            arrived.swap(http.incoming);
        }
        for (PendingRequest& pending : arrived) begin_transfer(http, std::move(pending), running);
        int still_running = 0;
        curl_multi_perform(http.multi, &still_running);
        finish_done_transfers(http, running);
        curl_multi_poll(http.multi, nullptr, 0, kIdlePollMs, nullptr);
    }
}

// Never destroyed: requests may still be running when the process ends.
SharedHttp* init_shared_http() {
    auto* http = new SharedHttp;
    build_client(*http);
    spawn_thread("", [http] { drive_transfers(*http); });
    return http;
}

}  // namespace

SharedHttp& shared_http() {
    static SharedHttp* const http = init_shared_http();
    return *http;
}

void start_request(SharedHttp& http, HttpRequest request, std::function<void(HttpOutcome)> on_done) {
    {
        std::lock_guard lock(http.incoming_lock);
        http.incoming.push_back({std::move(request), std::move(on_done)});
    }
    curl_multi_wakeup(http.multi);
}

HttpOutcome send_request(SharedHttp& http, HttpRequest request) {
    if (g_on_http_worker)
        stop_process("runtime HTTP compartilhado", "espera bloqueante dentro do próprio runtime");
    // Shared, so the completion can outlive a caller that ends by an exception.
    auto result = std::make_shared<std::promise<HttpOutcome>>();
    std::future<HttpOutcome> outcome = result->get_future();
    start_request(http, std::move(request),
                  [result](HttpOutcome done) { result->set_value(std::move(done)); });
    return outcome.get();
}

}  // namespace murmo
