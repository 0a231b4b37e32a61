#include "transcribe/shared_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"

namespace murmo {
namespace {

using nlohmann::json;
using testing::FakeBackend;

std::size_t threads_of_this_process() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{}));
}

// Runs in a fresh process of its own, where nothing has built the client yet.
void build_from_many_threads_at_once() {
    constexpr int kCallers = 8;
    const std::size_t threads_before = threads_of_this_process();
    std::atomic<int> waiting{kCallers};
    std::vector<SharedHttp*> seen(kCallers, nullptr);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            seen[static_cast<std::size_t>(i)] = &shared_http();
        });
    }
    for (std::thread& caller : callers) caller.join();
    bool same = true;
    for (SharedHttp* http : seen) same = same && http == seen.front() && http != nullptr;
    // The callers are gone again; only the one worker thread remains.
    const bool one_worker = threads_of_this_process() == threads_before + 1;
    std::_Exit(same && one_worker ? 0 : 1);
}

TEST(SharedHttp, ConcurrentFirstCallsBuildOneClientWithOneWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_from_many_threads_at_once(), ::testing::ExitedWithCode(0), "");
}

TEST(SharedHttp, StartWithoutWaitingReturnsAtOnceAndRunsTasksInOrder) {
    SharedHttp& http = shared_http();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> first_ran_on;
    std::promise<std::vector<int>> order_seen;
    auto order = std::make_shared<std::vector<int>>();

    start_without_waiting(http, [&, released] {
        released.wait();
        first_ran_on.set_value(std::this_thread::get_id());
        order->push_back(1);
    });
    start_without_waiting(http, [&, order] {
        order->push_back(2);
        order_seen.set_value(*order);
    });
    // Both calls came back while the first task still waits.
    release.set_value();
    EXPECT_NE(first_ran_on.get_future().get(), std::this_thread::get_id());
    EXPECT_EQ(order_seen.get_future().get(), (std::vector<int>{1, 2}));

    // A task that throws does not stop the worker.
    std::promise<void> after;
    start_without_waiting(http, [] { throw std::runtime_error("boom"); });
    start_without_waiting(http, [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The helper serves the other backend requests too: JSON bodies, other
// methods, an empty header value, an answer's headers.
TEST(SharedHttp, RequestHelperSpeaksTheOtherRoutes) {
    FakeBackend backend;
    backend.configure({{"anon_key", "k"}, {"jwt", "j"}, {"refresh_tokens", {"rt-1"}}});
    SharedHttp& http = shared_http();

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
    add.headers.push_back({"Prefer", "return=minimal"});
    EXPECT_EQ(send_request(http, add).answer->status, 201);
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
    EXPECT_NE(std::find(last["headers"].begin(), last["headers"].end(), json::array({"apikey", ""})),
              last["headers"].end())
        << last.dump();
    EXPECT_EQ(backend.stats()["connections"], 1);
}

}  // namespace
}  // namespace murmo
