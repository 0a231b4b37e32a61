// The native side of the page bridge without a display: what a page's call
// is answered, and what reaches the program's command handler.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "shell/internal.h"
#include "shell/permissions.h"
#include "shell/shell.h"

namespace murmo::shell {
namespace {

using json = nlohmann::ordered_json;

// count is kept apart from last so that a second answer to the same call shows up as 2 instead of
// silently replacing the first. last stays empty until an answer arrives, which tells "never
// answered" apart from "answered with an error".
struct Answer {
    int count = 0;
    std::optional<Result<json>> last;
};

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        permissions_ = program_page_permissions();
        // The bridge is handed the address of permissions_ and a lambda holding this, so both
        // point into the fixture. The table is filled beforehand so that the bridge starts with
        // the real grants.
        detail::install_bridge(&permissions_, [this](Invocation& invocation) { return handle(invocation); });
    }
    // gtest destroys the fixture after each test, so the pointer and the lambda given in SetUp
    // have to be withdrawn here, or the bridge would keep references to a dead object.
    void TearDown() override { detail::install_bridge(nullptr, nullptr); }

    // The program's handler in these tests: knows two commands.
    bool handle(Invocation& invocation) {
        // Recorded before the command is examined, so seen_ also holds the commands this handler
        // goes on to decline.
        seen_.push_back({invocation.command, invocation.args, invocation.window_label});
        if (invocation.command == "get_config_status") {
            invocation.respond(json{{"has_config", false}});
            return true;
        }
        // The thread gets its own copy of respond, because invocation is a reference that may be
        // gone by the time the detached thread runs.
        if (invocation.command == "install_update") {
            // Answers later, from another thread, and twice.
            std::thread([respond = invocation.respond] {
                // This answer has to win. The one after it must be dropped, which the test sees as
                // a count of 1 and the error "falhou".
                respond(Error{"falhou"});
                respond(json("ignorado"));
            }).detach();
            // True says the command was taken, even though no answer exists yet. False, as below,
            // makes the bridge answer "Command ... not found" itself.
            return true;
        }
        return false;
    }

    // Sends one message as the page of `window` would and waits for its answer.
    Answer call(std::string_view window, const json& message) { return call_raw(window, message.dump()); }

    Answer call_raw(std::string_view window, std::string text) {
        // Shared with the callback so that a reply arriving after the deadline writes to a live
        // object and not to the stack frame of a finished call.
        auto answer = std::make_shared<Answer>();
        detail::handle_page_call({std::string(window), std::move(text), [answer](const Result<json>& result) {
                                      ++answer->count;
                                      answer->last.emplace(result);
                                  }});
        // Replies to own commands travel through the main loop; the deadline
        // only keeps a broken reply path from hanging the test.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answer->count == 0 && std::chrono::steady_clock::now() < deadline) {
            // FALSE makes the iteration return at once when nothing is pending, so the deadline is
            // checked again on the next turn. The short sleep keeps the loop from spinning at full
            // speed.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Runs whatever is still queued before the copy is returned, so that a surplus reply
        // already in the main loop is counted too.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return *answer;
    }

    // A missing answer and a successful one both give the placeholder, so a comparison with an
    // expected error fails with readable text instead of reading an empty optional.
    static std::string error_of(const Answer& answer) {
        return answer.last && !answer.last->ok() ? answer.last->error() : "<no error>";
    }

    // The handler gets the invocation by reference, so the tests look at this copy once the call
    // is over.
    struct Seen {
        std::string command;
        json args;
        std::string window;
    };
    PagePermissions permissions_;
    std::vector<Seen> seen_;
};

TEST_F(Bridge, OwnCommandReachesHandlerWithTheCallingWindow) {
    // The window is passed beside the message and not inside it, so the label the handler sees
    // comes from the caller's identity and cannot be set by the page's JSON.
    Answer answer = call("overlay", {{"cmd", "get_config_status"}, {"args", {{"x", 1}}}});
    ASSERT_EQ(answer.count, 1);
    ASSERT_TRUE(answer.last->ok());
    EXPECT_EQ(answer.last->value(), (json{{"has_config", false}}));
    ASSERT_EQ(seen_.size(), 1U);
    EXPECT_EQ(seen_[0].window, "overlay");
    EXPECT_EQ(seen_[0].args, (json{{"x", 1}}));
}

TEST_F(Bridge, MissingArgumentsArriveAsEmptyObject) {
    // The message has no "args" key at all. The handler still gets {} and not null, so it can look
    // up keys without checking the type first.
    call("main", {{"cmd", "get_config_status"}});
    ASSERT_EQ(seen_.size(), 1U);
    EXPECT_EQ(seen_[0].args, json::object());
}

TEST_F(Bridge, LateAnswerFromAnotherThreadIsDeliveredOnce) {
    Answer answer = call("overlay", {{"cmd", "install_update"}});
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(error_of(answer), "falhou");
}

TEST_F(Bridge, RefusalsAndAbsentModules) {
    struct Case {
        std::string_view window;
        std::string_view name;
        std::string_view error;
    };
    // The error shows how far a call got. Own commands skip the grant check and fail when the
    // handler returns false. An ungranted plugin call stops at the ACL. A granted one can still
    // name a module that is absent ("plugin app not found") or an operation its module lacks
    // (event|emit). The last row is a granted operation called from a window the grant does not
    // name.
    const Case cases[] = {
        {"main", "no_such_command", "Command no_such_command not found"},
        {"overlay", "Get_Usage", "Command Get_Usage not found"},
        {"main", "test_emit", "Command test_emit not found"},  // the real program has no test hook
        {"main", "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        {"overlay", "plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
        {"main", "plugin:window", "Command plugin:window not allowed by ACL"},
        {"main", "plugin:app|version", "plugin app not found"},
        {"overlay", "plugin:tray|new", "plugin tray not found"},
        {"main", "plugin:global-shortcut|register", "plugin global-shortcut not found"},
        {"main", "plugin:event|emit", "Command plugin:event|emit not found"},
        {"elsewhere", "plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"},
    };
    for (const Case& c : cases) {
        Answer answer = call(c.window, {{"cmd", c.name}, {"args", json::object()}});
        EXPECT_EQ(answer.count, 1) << c.name;
        EXPECT_EQ(error_of(answer), c.error) << c.name << " from " << c.window;
    }
    // Refused and built-in calls never reach the program's handler.
    for (const Seen& seen : seen_) EXPECT_FALSE(seen.command.starts_with("plugin:")) << seen.command;
}

TEST_F(Bridge, BuiltInArgumentErrorsNameKeyAndCommand) {
    struct Case {
        json message;
        std::string_view key;
    };
    // The rows cover an absent argument, a wrong type, a position without its "Physical" wrapper
    // and a negative id. When the fault lies deeper, as with the string "1" for x, the error still
    // names the outer key "value".
    const Case cases[] = {
        {{{"cmd", "plugin:window|minimize"}}, "label"},
        {{{"cmd", "plugin:window|set_focusable"}, {"args", {{"label", "main"}}}}, "value"},
        {{{"cmd", "plugin:window|set_focusable"}, {"args", {{"label", "main"}, {"value", "yes"}}}}, "value"},
        {{{"cmd", "plugin:window|set_position"},
          {"args", {{"label", "main"}, {"value", {{"x", 1}, {"y", 2}}}}}},
         "value"},
        {{{"cmd", "plugin:window|set_position"},
          {"args", {{"label", "main"}, {"value", {{"Physical", {{"x", "1"}, {"y", 2}}}}}}}},
         "value"},
        {{{"cmd", "plugin:event|listen"}, {"args", {{"event", "x"}}}}, "handler"},
        {{{"cmd", "plugin:event|listen"}, {"args", {{"event", 3}, {"handler", 1}}}}, "event"},
        {{{"cmd", "plugin:event|unlisten"}, {"args", {{"event", "x"}, {"eventId", -1}}}}, "eventId"},
    };
    for (const Case& c : cases) {
        Answer answer = call("main", c.message);
        std::string command = c.message["cmd"].get<std::string>();
        // Looks just for the key and the command in backticks, which leaves the rest of the
        // wording free to change without touching these cases.
        EXPECT_EQ(error_of(answer).find("`" + std::string(c.key) + "`") != std::string::npos &&
                      error_of(answer).find("`" + command + "`") != std::string::npos,
                  true)
            << c.message.dump() << " -> " << error_of(answer);
    }
}

TEST_F(Bridge, WindowOperationOnUnknownWindowFails) {
    // The label is a well-formed string, so argument parsing passes and the failure comes from the
    // window lookup. The error names the target window, not the calling one.
    Answer answer = call("main", {{"cmd", "plugin:window|outer_position"}, {"args", {{"label", "nowhere"}}}});
    EXPECT_EQ(error_of(answer), "janela nowhere não encontrada");
}

TEST_F(Bridge, ListenNumbersListenersAndUnlistenForgetsThem) {
    json listen = {{"cmd", "plugin:event|listen"},
                   {"args", {{"event", "audio:level"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}}};
    // The same message is sent twice, handler number included. Two different ids show that a
    // repeated listen adds a listener and does not return the earlier one.
    Answer first = call("overlay", listen);
    Answer second = call("overlay", listen);
    ASSERT_TRUE(first.last->ok());
    ASSERT_TRUE(second.last->ok());
    EXPECT_TRUE(first.last->value().is_number_unsigned());
    EXPECT_NE(first.last->value(), second.last->value());
    // The number that listen returned goes back as eventId. Success carries null, so a page can
    // tell the outcome only by the absence of an error.
    Answer unlisten =
        call("overlay", {{"cmd", "plugin:event|unlisten"},
                         {"args", {{"event", "audio:level"}, {"eventId", first.last->value()}}}});
    ASSERT_TRUE(unlisten.last->ok());
    EXPECT_TRUE(unlisten.last->value().is_null());
    // The second listener was not unlistened, so it is cleared by window label to keep it from
    // lasting into later tests.
    detail::forget_listeners("overlay");
}

TEST_F(Bridge, MalformedMessagesAreAnsweredNotDropped) {
    // In order: no text, text that is not JSON, JSON that is not an object, an object without
    // "cmd", and a "cmd" that is not a string. One shared error answers them, because without a
    // reply the page would wait forever.
    for (std::string text : {"", "not json", "[]", "{\"args\":{}}", "{\"cmd\":5}"}) {
        Answer answer = call_raw("main", text);
        EXPECT_EQ(answer.count, 1) << text;
        EXPECT_EQ(error_of(answer), "mensagem inválida da página") << text;
    }
}

TEST(ArgumentError, NamesKeyAndCommand) {
    EXPECT_EQ(argument_error("set_user_jwt", "jwt", "ausente"),
              "argumento `jwt` inválido no comando `set_user_jwt`: ausente");
}

TEST(BridgeScript, LabelIsAStringLiteralOfItsOwn) {
    // The label holds a quote, which has to be escaped or it would end the literal early, and a
    // closing script tag, which is expected to come through unchanged. On failure just the last
    // 200 characters are printed; the size check there keeps the unsigned subtraction from
    // wrapping on a shorter script.
    std::string script = detail::bridge_script("over\"lay</script>");
    EXPECT_TRUE(
        script.ends_with(R"()("over\"lay</script>", window.webkit && window.webkit.messageHandlers && )"
                         R"(window.webkit.messageHandlers["murmo"]);)"
                         "\n"))
        << script.substr(script.size() > 200 ? script.size() - 200 : 0);
}

}  // namespace
}  // namespace murmo::shell
