/*
 * Drives the HTTP client that a whole process shares, partly against a local fake backend and
 * partly against a loopback port where connecting is expected to fail. start_request passes its
 * outcome to a completion, whereas send_request waits for it; both rely on the same single worker
 * thread. That thread is why the tests look at stalls, throwing completions and waiting inside a
 * completion. Tests in one process get the same client, so those that need a first build or a
 * fatal end run in a process of their own.
 */
#include "transcribe/shared_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"

namespace murmo {
namespace {

using nlohmann::json;
using testing::FakeBackend;

// Waits until the backend has received `count` requests in all.
bool wait_for_requests(FakeBackend& backend, std::size_t count) {
    // Polls 500 times with 10 ms between, so about five seconds at most. The count includes
    // earlier requests to this backend.
    for (int poll = 0; poll < 500; ++poll) {
        if (backend.requests().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Linux lists one entry per thread here, the calling thread included.
std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{}));
}

// Runs in a fresh process of its own, where nothing has built the client yet.
void build_from_many_threads_at_once() {
    constexpr int kCallers = 8;
    const std::size_t threads_before = threads_of_this_process();
    // A starting line: each caller counts down and then spins until all eight have arrived, so
    // that the first calls to shared_http overlap as closely as possible.
    std::atomic<int> waiting{kCallers};
    std::vector<SharedHttp*> seen(kCallers, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // Each thread writes its own slot of a vector that no longer grows, so no lock is
            // needed, and the joins below make the writes visible.
            seen[static_cast<std::size_t>(i)] = &shared_http();
        });
    }
    for (std::thread& caller : callers) caller.join();
    bool same = true;
    // The null check matters because eight null pointers would also be equal.
    for (SharedHttp* http : seen) same = same && http == seen.front() && http != nullptr;
    // The callers are gone again; only the one worker thread remains.
    const bool one_worker = threads_of_this_process() == threads_before + 1;
    // Leaves without running destructors or exit handlers, as the worker thread is still alive.
    std::_Exit(same && one_worker ? 0 : 1);
}

TEST(SharedHttp, ConcurrentFirstCallsBuildOneClientWithOneWorker) {
    // This style runs the test binary again instead of merely forking, so the child does not
    // inherit a client that an earlier test has built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_from_many_threads_at_once(), ::testing::ExitedWithCode(0), "");
}

// The worker drives its transfers side by side: a request the server holds
// back stalls neither a warm-up started after it nor a request someone waits for.
TEST(SharedHttp, AStalledRequestHoldsUpNoOther) {
    FakeBackend backend;
    backend.configure(
        {{"anon_key", "k"}, {"overrides", {{"GET /stalled", {{"status", 204}, {"delay_ms", 30000}}}}}});
    SharedHttp& http = shared_http();
    // Shared ownership keeps the promise alive for a completion that runs after the test has
    // returned, as the stalled one may.
    auto stalled = std::make_shared<std::promise<HttpOutcome>>();
    auto started = std::make_shared<std::promise<HttpOutcome>>();
    std::future<HttpOutcome> stalled_outcome = stalled->get_future();
    std::future<HttpOutcome> started_outcome = started->get_future();

    start_request(http, {"GET", backend.url("/stalled"), {}, {}, {}},
                  [stalled](HttpOutcome outcome) { stalled->set_value(std::move(outcome)); });
    // The stalled request must have reached the server first. Otherwise the others might simply
    // overtake it, and the test would prove nothing.
    ASSERT_TRUE(wait_for_requests(backend, 1));
    start_request(http, {"OPTIONS", backend.url("/functions/v1/transcribe"), {{"apikey", "k"}}, {}, {}},
                  [started](HttpOutcome outcome) { started->set_value(std::move(outcome)); });
    const HttpOutcome waited =
        send_request(http, {"OPTIONS", backend.url("/functions/v1/transcribe"), {{"apikey", "k"}}, {}, {}});

    ASSERT_TRUE(waited.answer);
    EXPECT_EQ(waited.answer->status, 204);
    // A bounded wait, because get() alone would hang if the completion never ran.
    ASSERT_EQ(started_outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const HttpOutcome warm = started_outcome.get();
    ASSERT_TRUE(warm.answer);
    EXPECT_EQ(warm.answer->status, 204);
    // A wait of zero only looks. The 30 second delay is far longer than the other requests should
    // need, so a finished outcome here would mean the server did not hold it back.
    EXPECT_EQ(stalled_outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the stalled request should still be waiting";
}

TEST(SharedHttp, RefusedRequestsAndFailingCompletionsLeaveTheWorkerRunning) {
    SharedHttp& http = shared_http();
    auto refused = std::make_shared<std::promise<HttpOutcome>>();
    std::future<HttpOutcome> refused_outcome = refused->get_future();
    // A line break in a header value would start a new header, so the request can't be built. The
    // refusal arrives through the completion like any other outcome, and its text names no url
    // although the request had one.
    start_request(http, {"OPTIONS", "http://127.0.0.1:9/x", {{"apikey", "a\r\nInjected: 1"}}, {}, {}},
                  [refused](HttpOutcome outcome) { refused->set_value(std::move(outcome)); });
    ASSERT_EQ(refused_outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const HttpOutcome outcome = refused_outcome.get();
    EXPECT_FALSE(outcome.answer);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(describe_http_failure(*outcome.failure), "builder error");

    // An exception that escaped a thread would end the process, so the answer to the next request
    // shows that the worker outlives a throwing completion.
    start_request(http, {"GET", "http://127.0.0.1:9/x", {}, {}, {}},
                  [](HttpOutcome) { throw std::runtime_error("boom"); });
    const HttpOutcome after = send_request(http, {"GET", "http://127.0.0.1:9/y", {}, {}, {}});
    ASSERT_TRUE(after.failure);
    EXPECT_EQ(after.failure->kind, HttpFailureKind::Connect);
}

TEST(SharedHttpDeathTest, WaitingInsideACompletionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The completion runs on the worker, so waiting there for another request would wait for the
    // very thread that has to carry it out. The main thread blocks on a promise nobody fulfils,
    // which leaves the worker's own abort, with this text, as the way out.
    EXPECT_DEATH(
        {
            std::promise<void> never;
            start_request(shared_http(), {"GET", "http://127.0.0.1:9/x", {}, {}, {}}, [](HttpOutcome) {
                (void)send_request(shared_http(), {"GET", "http://127.0.0.1:9/y", {}, {}, {}});
            });
            never.get_future().wait();
        },
        "runtime HTTP compartilhado");
}

// The helper serves the other backend requests too: JSON bodies, other
// methods, an empty header value, an answer's headers.
TEST(SharedHttp, RequestHelperSpeaksTheOtherRoutes) {
    FakeBackend backend;
    backend.configure({{"anon_key", "k"}, {"jwt", "j"}, {"refresh_tokens", {"rt-1"}}});
    SharedHttp& http = shared_http();

    // One constant request is sent twice. A refresh token works once, so the same bytes get 200
    // first and 400 afterwards.
    const HttpRequest refresh{"POST",
                              backend.url("/auth/v1/token?grant_type=refresh_token"),
                              {{"apikey", "k"}, {"Content-Type", "application/json"}},
                              R"({"refresh_token":"rt-1"})",
                              {}};
    const HttpOutcome renewed = send_request(http, refresh);
    ASSERT_TRUE(renewed.answer);
    ASSERT_FALSE(renewed.failure);
    EXPECT_EQ(renewed.answer->status, 200);
    EXPECT_EQ(renewed.answer->content_type, "application/json");
    const json pair = json::parse(renewed.answer->body);
    EXPECT_TRUE(pair["access_token"].is_string());
    EXPECT_TRUE(pair["refresh_token"].is_string());

    const HttpOutcome reused = send_request(http, refresh);
    ASSERT_TRUE(reused.answer);
    EXPECT_EQ(reused.answer->status, 400);
    EXPECT_EQ(json::parse(reused.answer->body)["error_code"], "refresh_token_already_used");

    const std::string table = backend.url("/rest/v1/user_vocabulary");
    const std::vector<HttpHeader> auth = {{"Authorization", "Bearer j"}, {"apikey", "k"}};
    HttpRequest add{"POST", table, auth, R"({"termo":"Murmo","contexto":null})", {}};
    // Added to this request's own copy of the headers; auth stays as it was for the calls that
    // follow.
    add.headers.push_back({"Prefer", "return=minimal"});
    EXPECT_EQ(send_request(http, add).answer->status, 201);
    // Adding the same term again conflicts, and the listing below still has one row.
    EXPECT_EQ(send_request(http, add).answer->status, 409);
    const HttpOutcome listed = send_request(
        http, {"GET", table + "?select=id,termo,frequencia&order=frequencia.desc,termo.asc", auth, {}, {}});
    ASSERT_TRUE(listed.answer);
    const json rows = json::parse(listed.answer->body);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["termo"], "Murmo");
    const std::string id = rows[0]["id"].get<std::string>();
    EXPECT_EQ(send_request(http, {"DELETE", table + "?id=eq." + id, auth, {}, {}}).answer->status, 204);
    EXPECT_EQ(json::parse(send_request(http, {"GET", table + "?select=id", auth, {}, {}}).answer->body),
              json::array());

    // An empty header value is sent as one (and here refused as a key).
    const HttpOutcome empty_key =
        send_request(http, {"OPTIONS", backend.url("/functions/v1/transcribe"), {{"apikey", ""}}, {}, {}});
    ASSERT_TRUE(empty_key.answer);
    EXPECT_EQ(empty_key.answer->status, 401);
    const json last = backend.requests().back();
    EXPECT_EQ(last["method"], "OPTIONS");
    // The backend records headers as name and value pairs, so an empty value can be told from a
    // header that was never sent.
    EXPECT_NE(std::find(last["headers"].begin(), last["headers"].end(), json::array({"apikey", ""})),
              last["headers"].end())
        << last.dump();
    // All eight requests of this test, the refused ones included, went over one connection that
    // was kept open.
    EXPECT_EQ(backend.stats()["connections"], 1);
}

}  // namespace
}  // namespace murmo
