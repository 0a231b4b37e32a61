// The updater's HTTP exchanges against the fake backend on 127.0.0.1: caps,
// stalls, broken answers and the redirect rule.
#include "updater/fetch.h"

#include <gtest/gtest.h>

#include "fake_backend/fake_backend.h"

namespace murmo::updater {
namespace {

using nlohmann::json;
using testing::FakeBackend;

constexpr std::string_view kPath = "/storage/v1/object/public/releases/file";

struct Received {
    std::string body;
    FetchOutcome outcome;
};

// Short bounds, so that a stall is noticed within the test.
FetchLimits quick_limits(uint64_t max_body_bytes = 1 << 20) {
    FetchLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(2000);
    limits.low_speed_window = std::chrono::seconds(1);
    limits.max_body_bytes = max_body_bytes;
    return limits;
}

Received get(const std::string& url, FetchLimits limits = quick_limits()) {
    Received received;
    FetchRequest request{url, "application/octet-stream", limits, [&](std::span<const uint8_t> piece) {
                             received.body.append(piece.begin(), piece.end());
                         }};
    received.outcome = fetch(request);
    return received;
}

class FetchTest : public ::testing::Test {
  protected:
    // Replaces every answer given before but `keep`'s.
    void answer(std::string_view path, const json& reply, const json& keep = json::object()) {
        json overrides = keep;
        overrides["GET " + std::string(path)] = reply;
        backend_.configure({{"overrides", overrides}});
    }
    std::string url(std::string_view path = kPath) const { return backend_.url(std::string(path)); }

    FakeBackend backend_;
};

TEST_F(FetchTest, AsksWithTheUpdatersHeadersAndTakesTheBody) {
    answer(kPath, {{"status", 200}, {"raw_body", "conteúdo"}});
    const Received received = get(url());
    EXPECT_EQ(received.outcome.status, 200);
    EXPECT_FALSE(received.outcome.failure) << *received.outcome.failure;
    EXPECT_EQ(received.body, "conteúdo");
    EXPECT_EQ(received.outcome.announced_length, std::string("conteúdo").size());

    const json requests = backend_.requests();
    ASSERT_EQ(requests.size(), 1U);
    std::map<std::string, std::string> headers;
    for (const auto& header : requests[0]["headers"]) headers[header[0]] = header[1];
    EXPECT_EQ(headers["Accept"], "application/octet-stream");
    EXPECT_EQ(headers["User-Agent"], "murmo-updater/0.1.16");
    // Nothing of ours beyond the two; the client adds only Host.
    EXPECT_EQ(headers.size(), 3U) << requests[0]["headers"].dump();
}

TEST_F(FetchTest, AnAnswerOutsideSuccessIsNotRead) {
    for (const int status : {404, 500, 304, 301}) {
        answer(kPath, {{"status", status}, {"raw_body", "<html>erro</html>"}});
        const Received received = get(url());
        EXPECT_EQ(received.outcome.status, status);
        EXPECT_FALSE(received.outcome.failure) << status;
        EXPECT_TRUE(received.body.empty()) << status;
    }
}

TEST_F(FetchTest, SizesBeyondTheCapAreRefused) {
    // Announced: refused before a byte of the body is read.
    answer(kPath, {{"status", 200}, {"raw_body", std::string(100, 'a')}});
    Received received = get(url(), quick_limits(99));
    EXPECT_EQ(received.outcome.status, 200);
    EXPECT_EQ(received.outcome.failure, too_large_text(99));
    EXPECT_EQ(received.outcome.announced_length, 100U);
    EXPECT_TRUE(received.body.empty());

    answer(kPath, {{"status", 200}, {"raw_body", "small"}, {"content_length", 1LL << 40}});
    received = get(url());
    EXPECT_EQ(received.outcome.failure, too_large_text(1 << 20));
    EXPECT_TRUE(received.body.empty());

    // Unannounced: stopped once the body passes the cap.
    answer(kPath, {{"status", 200}, {"raw_body", std::string(5000, 'b')}, {"content_length", nullptr}});
    received = get(url(), quick_limits(1000));
    EXPECT_EQ(received.outcome.failure, too_large_text(1000));
    EXPECT_LE(received.body.size(), 1000U);
    EXPECT_FALSE(received.outcome.announced_length);

    // Exactly at the cap is fine.
    answer(kPath, {{"status", 200}, {"raw_body", std::string(1000, 'c')}, {"content_length", nullptr}});
    received = get(url(), quick_limits(1000));
    EXPECT_FALSE(received.outcome.failure) << *received.outcome.failure;
    EXPECT_EQ(received.body.size(), 1000U);
}

TEST_F(FetchTest, StallsAndBrokenBodiesEndInTheClientsText) {
    const std::string body_error = "request or response body error";
    struct Case {
        const char* what;
        json reply;
        long status;
        std::string failure;
    };
    const Case cases[] = {
        {"no head at all",
         {{"status", 200}, {"raw_body", "x"}, {"delay_ms", 60000}},
         0,
         "error sending request for url (" + url() + ")"},
        {"dropped before the head",
         {{"drop", "before_head"}},
         0,
         "error sending request for url (" + url() + ")"},
        {"a body that stops",
         {{"status", 200}, {"raw_body", std::string(4000, 'd')}, {"stall_after_bytes", 100}},
         200,
         body_error},
        {"dropped midway",
         {{"status", 200}, {"raw_body", std::string(4000, 'e')}, {"drop", "mid_body"}},
         200,
         body_error},
        {"more announced than sent",
         {{"status", 200}, {"raw_body", "short"}, {"content_length", 500}},
         200,
         body_error},
    };
    for (const Case& c : cases) {
        answer(kPath, c.reply);
        const auto started = std::chrono::steady_clock::now();
        const Received received = get(url());
        EXPECT_EQ(received.outcome.status, c.status) << c.what;
        EXPECT_EQ(received.outcome.failure, c.failure) << c.what;
        // Bounded by the low-speed window, not by the server's patience.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    }
    const Received refused = get("http://127.0.0.1:1/latest.json");
    EXPECT_EQ(refused.outcome.status, 0);
    EXPECT_EQ(refused.outcome.failure, "error sending request for url (http://127.0.0.1:1/latest.json)");
    // A password in the URL stays out of the text.
    const Received with_password = get("https://murmo:segredo@127.0.0.1:1/latest.json");
    EXPECT_EQ(with_password.outcome.failure,
              "error sending request for url (https://murmo@127.0.0.1:1/latest.json)");
}

// A server that keeps just above the low-speed limit is cut off at the total
// time-out, which runs across redirects too.
TEST_F(FetchTest, ATrickleEndsAtTheTotalTimeOut) {
    const std::string trickled = "/storage/v1/object/public/releases/trickled";
    const json slow = {{"status", 200},
                       {"raw_body", std::string(1 << 20, 't')},
                       {"trickle", {{"bytes", 4096}, {"every_ms", 100}}}};
    FetchLimits limits = quick_limits();
    limits.total_timeout = std::chrono::seconds(2);
    for (const bool redirected : {false, true}) {
        if (redirected) {
            answer(kPath, {{"status", 302}, {"headers", {{"Location", url(trickled)}}}},
                   {{"GET " + trickled, slow}});
        } else {
            answer(kPath, slow);
        }
        const Received received = get(url(), limits);
        EXPECT_EQ(received.outcome.status, 200) << redirected;
        EXPECT_EQ(received.outcome.failure, "request or response body error") << redirected;
        // It was arriving, above the low-speed limit, when it was cut off.
        EXPECT_GT(received.body.size(), 4096U) << redirected;
        EXPECT_LT(received.body.size(), std::size_t{1} << 20) << redirected;
    }
}

TEST_F(FetchTest, RedirectsOnlyToHttpsOrWithinThisMachine) {
    const std::string target = "/storage/v1/object/public/releases/target";
    const json arrival = {{"GET " + target, {{"status", 200}, {"raw_body", "chegou"}}}};
    struct Case {
        std::string location;
        std::string failure;  // empty: followed to `target`
    };
    const Case cases[] = {
        {url(target), ""},
        {"target", ""},  // relative to the first URL
        {"http://localhost:" + std::to_string(backend_.port()) + target, ""},
        {"http://example.com/murmo.deb", "error following redirect for url (" + url() + ")"},
        {"ftp://127.0.0.1/murmo.deb", "error following redirect for url (" + url() + ")"},
        // Followed, to a port where nothing listens.
        {"https://127.0.0.1:1/murmo.deb", "error sending request for url (https://127.0.0.1:1/murmo.deb)"},
    };
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const Case& c : cases) {
            answer(kPath, {{"status", status}, {"headers", {{"Location", c.location}}}}, arrival);
            const Received received = get(url());
            if (c.failure.empty()) {
                EXPECT_EQ(received.outcome.status, 200) << status << " " << c.location;
                EXPECT_EQ(received.body, "chegou") << status << " " << c.location;
            } else {
                EXPECT_EQ(received.outcome.status, 0) << status << " " << c.location;
                EXPECT_EQ(received.outcome.failure, c.failure) << status << " " << c.location;
            }
        }
    }
    // A redirect to itself is followed only so far.
    answer(kPath, {{"status", 302}, {"headers", {{"Location", url()}}}});
    const Received loop = get(url());
    EXPECT_EQ(loop.outcome.status, 0);
    EXPECT_EQ(loop.outcome.failure, "error following redirect for url (" + url() + ")");
}

TEST_F(FetchTest, PlainHttpOnlyOnThisMachine) {
    for (const std::string insecure :
         {"http://example.com/latest.json", "ftp://127.0.0.1/latest.json", "file:///etc/passwd"}) {
        const Received received = get(insecure);
        EXPECT_EQ(received.outcome.status, 0) << insecure;
        ASSERT_TRUE(received.outcome.failure) << insecure;
        EXPECT_TRUE(received.outcome.failure->starts_with("refusing ")) << *received.outcome.failure;
    }
    EXPECT_EQ(backend_.requests().size(), 0U);
}

}  // namespace
}  // namespace murmo::updater
