// The vocabulary commands as the main page calls them: through the real
// bridge of the test build (tests/pages/command-runner.html in "main"), as
// asynchronous commands, against the fake backend's REST table on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kAnonKey = "chave-anonima";
constexpr std::string_view kTablePath = "/rest/v1/user_vocabulary";
constexpr Millis kRunTimeout{30000};

// Member order counts here: ordered_json keeps its members in a sequence, so two objects are equal
// only with the same members in the same order, "ok" before "error".
json error_report(std::string_view text) {
    return json{{"ok", false}, {"error", text}};
}

// What the runner reported for the call at `index`, without its bookkeeping.
json outcome_of(const std::vector<json>& reports, size_t index) {
    json report = runner_report(reports, index);
    // erase() by key throws on anything but an object. Returned as it is, a null or other odd
    // report fails the caller's comparison and gets printed there.
    if (!report.is_object()) return report;
    report.erase("step");
    report.erase("index");
    report.erase("cmd");
    return report;
}

// Each test sets up the backend, writes the configuration and session it wants, then hands run() a
// list of calls. Reports are looked up by a call's position in that list, and what reached the
// server is read from backend_ afterwards.
class VocabularyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no program is started
        // without a display.
        ASSERT_TRUE(open_display()) << "no X display; run through scripts/test-desktop.sh";
        backend_.configure({{"jwt", jwt_}, {"anon_key", kAnonKey}});
    }

    void write_config(std::string_view anon_key = kAnonKey) {
        // The two extra slashes must not reach the request URL: the stalled-request test expects
        // the base URL followed by a single slash and the table path.
        home_.write_backend_config(backend_.base_url() + "//", anon_key);
    }
    // Has to come before run(), which returns only once its program has been stopped.
    void sign_in() { home_.write_session(json{{"user_jwt", jwt_}, {"refresh_token", "r-1"}}.dump()); }

    // Runs `calls` in a fresh start of the program, which then ends.
    std::vector<json> run(const json& calls) {
        Process& murmo = run_command_runner(guard_, home_, calls, kRunTimeout);
        // Read before stop(), while the program is still there to report. Since stop() comes
        // before the return, two runs of one test never overlap on the same home.
        std::vector<json> reports = read_reports(murmo);
        stop(murmo);
        return reports;
    }

    std::vector<nlohmann::json> table_requests() { return backend_.requests_to("", kTablePath); }

    const std::string jwt_ = jwt_expiring_tomorrow("vocabulario");
    murmo::testing::FakeBackend backend_{source_dir()};
    TestHome home_;
    // Declared last and so destroyed first: the guard goes while the home and the backend still
    // exist.
    ProcessGuard guard_;
};

// Our four headers, in the order they arrived.
std::vector<std::string> own_headers(const nlohmann::json& request) {
    std::vector<std::string> names;
    for (const nlohmann::json& header : request["headers"]) {
        const std::string name = header[0];
        // The match is case-sensitive and drops whatever the HTTP client adds by itself. A pair
        // such as apikey and chave-anonima becomes "apikey: chave-anonima".
        if (name == "Authorization" || name == "apikey" || name == "Content-Type" || name == "Prefer") {
            names.push_back(name + ": " + header[1].get<std::string>());
        }
    }
    return names;
}

TEST_F(VocabularyTest, WithoutConfigurationOrSessionNothingIsSent) {
    const json calls = json::array({runner_call("list_vocabulary_terms"),
                                    runner_call("add_vocabulary_term", {{"termo", "Murmo"}}),
                                    runner_call("remove_vocabulary_term", {{"id", "x"}})});
    // Runs before write_config(), so no configuration exists yet; the second run differs only in
    // having one. Each run numbers its reports from 0 again.
    const std::vector<json> unconfigured = run(calls);
    write_config();
    const std::vector<json> signed_out = run(calls);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(outcome_of(unconfigured, i), error_report("Não configurado")) << i;
        EXPECT_EQ(outcome_of(signed_out, i), error_report("Não autenticado")) << i;
    }

    // A key the client refuses in a header: the client's text, nothing sent.
    write_config("chave\\r\\nX-Injetado: 1");
    // With a session the call gets past the "Não autenticado" of the run before, which leaves the
    // key as the reason it stops.
    sign_in();
    const std::vector<json> refused = run(json::array({runner_call("list_vocabulary_terms")}));
    EXPECT_EQ(outcome_of(refused, 0), error_report("builder error"));
    // Looks at requests on every path, not just the table's, and covers all three runs.
    EXPECT_TRUE(backend_.requests().empty()) << backend_.requests().dump(2);
}

TEST_F(VocabularyTest, CommandsReachTheTableAsItExpects) {
    // The row carries a contexto so that the listing can show it is left out.
    backend_.configure(
        {{"vocabulary",
          {{{"id", "id-1"}, {"termo", "Supabase"}, {"frequencia", 5}, {"contexto", nullptr}}}}});
    write_config();
    sign_in();
    // Put into the query as it stands, the & would start a second id filter and the # would cut
    // off the rest.
    const std::string hostile_id = "a&id=neq.x#f g=1";
    // The order matters: the repeated "Murmo" needs the first one stored, and the listings stand
    // before and after the removals. The two calls with bad arguments come last, so sent[i] below
    // belongs to call i for 0 to 6.
    const std::vector<json> reports = run(json::array({
        runner_call("add_vocabulary_term", {{"termo", "Murmo"}}),
        runner_call("add_vocabulary_term", {{"termo", "ação \"citada\""}, {"contexto", nullptr}}),
        runner_call("add_vocabulary_term", {{"termo", "Murmo"}}),
        runner_call("list_vocabulary_terms"),
        runner_call("remove_vocabulary_term", {{"id", hostile_id}}),
        runner_call("remove_vocabulary_term", {{"id", "id-1"}}),
        runner_call("list_vocabulary_terms"),
        runner_call("add_vocabulary_term", {{"contexto", "sem termo"}}),
        runner_call("remove_vocabulary_term", {{"id", 5}}),
    }));

    EXPECT_EQ(outcome_of(reports, 0), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(outcome_of(reports, 1), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(outcome_of(reports, 2), error_report("Erro ao salvar termo: 409 Conflict"));
    const json listed = runner_value(reports, 3);
    // One row from the start plus two added makes three; the refused duplicate adds none. Being
    // fatal, the check also guards the indexing below.
    ASSERT_TRUE(listed.is_array() && listed.size() == 3) << listed.dump();
    // Comparing the dumped text pins the member order as well as the values.
    EXPECT_EQ(listed[0].dump(), R"({"id":"id-1","termo":"Supabase","frequencia":5})");
    EXPECT_EQ(listed[1]["termo"], "Murmo");
    EXPECT_EQ(listed[2]["termo"], "ação \"citada\"");
    for (const json& row : listed) {
        EXPECT_EQ(row.size(), 3U) << "only the three members: " << row.dump();
    }
    EXPECT_EQ(outcome_of(reports, 4), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(outcome_of(reports, 5), (json{{"ok", true}, {"value", nullptr}}));
    const json after = runner_value(reports, 6);
    ASSERT_TRUE(after.is_array());
    EXPECT_EQ(after.size(), 2U) << "the hostile id removed nothing, \"id-1\" only its row";
    // The default of true makes a report without "ok" fail too. The error's wording is left open.
    EXPECT_FALSE(runner_report(reports, 7).value("ok", true));
    EXPECT_FALSE(runner_report(reports, 8).value("ok", true));

    const std::vector<nlohmann::json> sent = table_requests();
    ASSERT_EQ(sent.size(), 7U) << "the calls with bad arguments send nothing";
    const std::string bearer = "Authorization: Bearer " + jwt_;
    const std::string key = std::string("apikey: ") + kAnonKey;
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["query"], "");
    // A contexto left out, as here, and one given as null, as in the next call, both go out as an
    // explicit null.
    EXPECT_EQ(sent[0]["body"], R"({"contexto":null,"termo":"Murmo"})");
    EXPECT_EQ(sent[1]["body"], R"({"contexto":null,"termo":"ação \"citada\""})");
    EXPECT_EQ(own_headers(sent[0]), (std::vector<std::string>{bearer, key, "Content-Type: application/json",
                                                              "Prefer: return=minimal"}));
    EXPECT_EQ(sent[3]["method"], "GET");
    EXPECT_EQ(sent[3]["query"], "select=id,termo,frequencia&order=frequencia.desc,termo.asc");
    // A GET has no body and asks for no return preference, so only the two credentials remain; the
    // DELETE below adds Prefer alone.
    EXPECT_EQ(own_headers(sent[3]), (std::vector<std::string>{bearer, key}));
    EXPECT_EQ(sent[4]["method"], "DELETE");
    EXPECT_EQ(sent[4]["query"], "id=eq." + percent_encoded(hostile_id)) << "one parameter, one value";
    EXPECT_EQ(own_headers(sent[4]), (std::vector<std::string>{bearer, key, "Prefer: return=minimal"}));
    EXPECT_EQ(sent[5]["query"], "id=eq.id-1");
    EXPECT_EQ(backend_.stats()["connections"], 7) << "each call on a connection of its own";
    // The session token must not end up in the program's log.
    EXPECT_EQ(read_file(home_.log_path()).find(jwt_), std::string::npos);
}

TEST_F(VocabularyTest, UnreadableAnswersErrorsAndAStalledServer) {
    // Only the second row is malformed, by its null frequencia, yet the whole listing has to fail.
    backend_.configure({{"vocabulary",
                         {{{"id", "a"}, {"termo", "ok"}, {"frequencia", 1}},
                          {{"id", "b"}, {"termo", "x"}, {"frequencia", nullptr}}}},
                        {"overrides",
                         {{"POST /rest/v1/user_vocabulary",
                           {{"status", 500},
                            {"raw_body", "<html><body>erro interno</body></html>"},
                            {"content_type", "text/html"}}},
                          {"DELETE /rest/v1/user_vocabulary", {{"status", 204}, {"delay_ms", 60000}}}}}});
    write_config();
    sign_in();
    // The stall time is set just before the removal it is meant for. Two seconds end the wait long
    // before the backend's 60-second delay and within the 30 seconds of kRunTimeout.
    const std::vector<json> reports = run(json::array({
        runner_call("list_vocabulary_terms"),
        runner_call("add_vocabulary_term", {{"termo", "Murmo"}}),
        runner_call("test_set_stall_time", {{"seconds", 2}}),
        runner_call("remove_vocabulary_term", {{"id", "a"}}),
    }));
    EXPECT_EQ(outcome_of(reports, 0), error_report("error decoding response body")) << "no partial list";
    // The message carries the status alone, nothing of the HTML body.
    EXPECT_EQ(outcome_of(reports, 1), error_report("Erro ao salvar termo: 500 Internal Server Error"));
    EXPECT_EQ(outcome_of(reports, 3), error_report("error sending request for url (" + backend_.base_url() +
                                                   "/rest/v1/user_vocabulary?id=eq.a)"));
}

}  // namespace
}  // namespace murmo::test
