// The dispatcher: its seventeen names, exact matching, argument errors and
// the two ways a command is answered. Window commands need a display and are
// covered by the integration tests.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "unit/scoped_env.h"

namespace murmo::commands {
namespace {

using json = nlohmann::ordered_json;

// Counting the calls tells a command that was never answered from one answered twice, which the
// last result alone would not show.
struct Answer {
    int calls = 0;
    std::optional<Result<json>> last;
};

// The responder keeps a reference to answer, so answer must outlive the call and any task made
// from it.
shell::Invocation call_of(std::string command, json args, Answer& answer) {
    return shell::Invocation{std::move(command), std::move(args), "main", [&answer](Result<json> result) {
                                 ++answer.calls;
                                 answer.last.emplace(std::move(result));
                             }};
}

TEST(Dispatcher, KnowsExactlyTheSeventeenCommands) {
    const std::set<std::string_view> expected = {
        "get_usage",
        "show_window",
        "toggle_window",
        "set_user_jwt",
        "set_user_jwt_and_warmup",
        "get_config_status",
        "get_app_version",
        "get_audio_devices",
        "copy_last_text",
        "activate_toy_mode",
        "exit_toy_mode",
        "go_idle_window",
        "paste_popup_window",
        "add_vocabulary_term",
        "list_vocabulary_terms",
        "remove_vocabulary_term",
        "install_update",
    };
    std::set<std::string_view> names;
    std::map<CommandRun, std::set<std::string_view>> by_run;
    for (const CommandEntry& entry : command_table()) {
        // A set drops duplicates silently, so the comparison with expected would miss a name
        // listed twice; the insert result catches it.
        EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
        // The main-thread commands are left out of the grouping. For the other kinds, by_run[...]
        // makes an empty set when no entry uses them, so the comparison below fails instead of
        // throwing.
        if (entry.run != CommandRun::OnMainThread) by_run[entry.run].insert(entry.name);
    }
    EXPECT_EQ(names, expected);
    // Everything that can wait on another program (password store, sound
    // server, clipboard owner, network) stays off the main thread; the
    // session hand-overs keep their order, and an update's download holds
    // none of the runtime's workers.
    EXPECT_EQ(by_run[CommandRun::AsTask],
              (std::set<std::string_view>{"get_audio_devices", "copy_last_text", "add_vocabulary_term",
                                          "list_vocabulary_terms", "remove_vocabulary_term"}));
    EXPECT_EQ(by_run[CommandRun::InArrivalOrder],
              (std::set<std::string_view>{"set_user_jwt", "set_user_jwt_and_warmup"}));
    EXPECT_EQ(by_run[CommandRun::OnOwnThread], (std::set<std::string_view>{"install_update"}));
}

TEST(Dispatcher, NamesMatchByteForByte) {
    // The last name carries a real zero byte: 15 characters plus the zero make 16, and the
    // explicit length keeps the string from ending before it.
    for (const std::string& name : std::vector<std::string>{
             "GET_APP_VERSION", "Get_App_Version", "get_app_version ", " get_app_version", "get-app-version",
             "get_app_versio", "", "plugin:event|listen", std::string("get_app_version\0", 16)}) {
        Answer answer;
        auto call = call_of(name, json::object(), answer);
        // A false return leaves the answer to the shell, so the responder must not have been
        // called as well.
        EXPECT_FALSE(invoke_handler(call)) << name;
        EXPECT_EQ(answer.calls, 0) << name;
    }
    Answer answer;
    auto call = call_of("get_app_version", json::object(), answer);
    EXPECT_TRUE(invoke_handler(call));
    // The count is read straight after the call, with no waiting: this command is answered before
    // invoke_handler returns.
    ASSERT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.last->ok());
    // The version is compared literally, so this line has to follow a change of version.
    EXPECT_EQ(answer.last->value(), json("0.1.16"));
}

// Their modules are not part of the program yet: the shell answers them as unknown.
TEST(Dispatcher, CommandsWithoutBodyAreNotTaken) {
    for (const CommandEntry& entry : command_table()) {
        // An entry with a null body is listed but not taken, and leaves its call unanswered just
        // as an unknown name does.
        if (entry.body != nullptr) continue;
        Answer answer;
        auto call = call_of(std::string(entry.name), json::object(), answer);
        EXPECT_FALSE(invoke_handler(call)) << entry.name;
        EXPECT_EQ(answer.calls, 0) << entry.name;
    }
}

TEST(Dispatcher, ArgumentErrorsNameCommandAndKey) {
    struct Case {
        json args;
        std::string key;
        std::string why;
    };
    // "ausente" stands for a missing key, also when the arguments are no object at all; a key that
    // is present with null or another type gets the other text. The second case has a refreshToken
    // but no jwt, and the error names jwt.
    const Case cases[] = {
        {json::object(), "jwt", "ausente"},
        {json{{"refreshToken", "r"}}, "jwt", "ausente"},
        {json{{"jwt", nullptr}}, "jwt", "esperava um texto"},
        {json{{"jwt", 5}}, "jwt", "esperava um texto"},
        {json{{"jwt", json::array({"a"})}}, "jwt", "esperava um texto"},
        {json{{"jwt", "a"}, {"refreshToken", 7}}, "refreshToken", "esperava um texto"},
        {json{{"jwt", "a"}, {"refreshToken", false}}, "refreshToken", "esperava um texto"},
        {json::array({"a", "b"}), "jwt", "ausente"},  // not an object: fails at the first key read
        {json("jwt"), "jwt", "ausente"},
        {json(nullptr), "jwt", "ausente"},
    };
    // Both run as tasks; here the task runs at once.
    const TaskSpawner run_now = [](const CommandEntry& /*entry*/, const std::function<void()>& task) {
        task();
    };
    for (const char* command : {"set_user_jwt", "set_user_jwt_and_warmup"}) {
        for (const Case& c : cases) {
            Answer answer;
            auto call = call_of(command, c.args, answer);
            // A command with bad arguments still counts as taken: dispatch returns true and the
            // error travels through the responder, exactly once.
            EXPECT_TRUE(dispatch(command_table(), call, run_now));
            ASSERT_EQ(answer.calls, 1);
            ASSERT_FALSE(answer.last->ok()) << c.args;
            EXPECT_EQ(answer.last->error(), shell::argument_error(command, c.key, c.why)) << c.args;
        }
    }
}

// A test table stands in for the commands that run as tasks.
CommandResult echo_n(const shell::Invocation& call) {
    return nlohmann::ordered_json{{"n", call.args.at("n")}, {"a", 1}};
}
CommandResult fails(const shell::Invocation& /*call*/) {
    return make_error("Não autenticado");
}
CommandResult throws(const shell::Invocation& /*call*/) {
    throw std::runtime_error("quebrou");
}

constexpr CommandEntry kTestTable[] = {
    {"echo_now", CommandRun::OnMainThread, echo_n},
    {"echo_later", CommandRun::AsTask, echo_n},
    {"fails_later", CommandRun::AsTask, fails},
    {"throws_now", CommandRun::OnMainThread, throws},
};

TEST(Dispatcher, TasksAnswerFromTheTaskWithTheirOwnCopyOfTheCall) {
    // Tasks are only stored here, so the test decides when they run and can look at the state
    // before that.
    std::deque<std::function<void()>> queued;
    const TaskSpawner queue_it = [&](const CommandEntry& /*entry*/, std::function<void()> task) {
        queued.push_back(std::move(task));
    };

    Answer now;
    auto sync_call = call_of("echo_now", json{{"n", 1}}, now);
    EXPECT_TRUE(dispatch(kTestTable, sync_call, queue_it));
    EXPECT_EQ(now.calls, 1);  // answered before returning
    EXPECT_TRUE(queued.empty());

    Answer later;
    // Both answers are declared outside the block below, since the queued tasks write to them
    // after the calls themselves are gone.
    Answer failed;
    {
        auto async_call = call_of("echo_later", json{{"n", 2}}, later);
        EXPECT_TRUE(dispatch(kTestTable, async_call, queue_it));
        // The expected result further down still has n = 2; a task that kept a reference to this
        // call would give 99, or read a destroyed object.
        async_call.args = json{{"n", 99}};  // the shell's call may change or go away
        auto failing_call = call_of("fails_later", json::object(), failed);
        EXPECT_TRUE(dispatch(kTestTable, failing_call, queue_it));
    }
    EXPECT_EQ(later.calls, 0);
    ASSERT_EQ(queued.size(), 2U);
    for (auto& task : queued) task();
    ASSERT_EQ(later.calls, 1);
    EXPECT_EQ(later.last->value(), (json{{"n", 2}, {"a", 1}}));
    ASSERT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.last->error(), "Não autenticado");
}

// Uses the real spawner, so the answer comes from another thread and passes through a promise. The
// ten-second limit turns a lost task into a failure instead of a hang.
TEST(Dispatcher, TaskRunsOnTheShellRuntime) {
    std::promise<Result<json>> answered;
    auto result = answered.get_future();
    shell::Invocation call{"echo_later", json{{"n", 3}}, "main",
                           [&answered](Result<json> answer) { answered.set_value(std::move(answer)); }};
    EXPECT_TRUE(dispatch(kTestTable, call, spawn_command_task));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get().value(), (json{{"n", 3}, {"a", 1}}));
}

TEST(Dispatcher, ExceptionOfABodyBecomesItsErrorText) {
    Answer answer;
    auto call = call_of("throws_now", json::object(), answer);
    // The body throws while dispatch is running on this thread. The exception must stop there, and
    // its what() text becomes the one answer.
    EXPECT_TRUE(dispatch(kTestTable, call, spawn_command_task));
    ASSERT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.last->error(), "quebrou");
}

// What the commands below wait for, and the order they ran in.
struct Gate {
    // Guards the three fields below. The test and the commands wait on the same condition for
    // different things, so every change wakes all of them.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    std::vector<int> ran;
};
// A global, because the bodies in the table receive nothing but the call, and because long
// commands may still touch it after the test has returned.
Gate g_gate;

CommandResult wait_at_gate(const shell::Invocation& /*call*/) {
    std::unique_lock held(g_gate.lock);
    // Counted before blocking, so the test can tell when the command really occupies its thread.
    // The wait gives up the lock, which lets the other commands in.
    ++g_gate.waiting;
    g_gate.changed.notify_all();
    g_gate.changed.wait(held, [] { return g_gate.open; });
    return nlohmann::ordered_json(nullptr);
}
CommandResult note_n(const shell::Invocation& call) {
    std::lock_guard held(g_gate.lock);
    // Appending under the lock makes ran the order in which the bodies really ran, whichever
    // threads they were on.
    g_gate.ran.push_back(call.args.at("n").get<int>());
    g_gate.changed.notify_all();
    return nlohmann::ordered_json(nullptr);
}

constexpr CommandEntry kRunTable[] = {
    {"long_work", CommandRun::OnOwnThread, wait_at_gate},
    {"side_by_side", CommandRun::AsTask, note_n},
    {"in_order", CommandRun::InArrivalOrder, note_n},
};

// More long commands than the runtime has workers, all still running: the
// runtime's tasks and the ordered ones are answered all the same, and the
// ordered ones in the order they came.
TEST(Dispatcher, LongCommandsTakeNoTurnOfTheOthers) {
    constexpr int kLongCommands = 6;
    constexpr int kOrdered = 200;
    // Answered from other threads, after this test may have returned.
    const auto quiet_call = [](std::string command, json args) {
        return shell::Invocation{std::move(command), std::move(args), "main", [](const Result<json>&) {}};
    };
    for (int i = 0; i < kLongCommands; ++i) {
        auto call = quiet_call("long_work", json::object());
        ASSERT_TRUE(dispatch(kRunTable, call, spawn_command_task));
    }
    std::unique_lock held(g_gate.lock);
    // All six must be blocked before anything else is sent; otherwise the later commands might get
    // through simply because the long ones had not started.
    ASSERT_TRUE(g_gate.changed.wait_for(held, std::chrono::seconds(10),
                                        [] { return g_gate.waiting == kLongCommands; }))
        << g_gate.waiting << " of the long commands started";
    // note_n needs this lock to record its number, so holding it while sending would stall the
    // very commands being tested.
    held.unlock();

    // -1 marks the one command with no promised place in the order; it may land anywhere among the
    // others and is filtered out below.
    auto side = quiet_call("side_by_side", json{{"n", -1}});
    ASSERT_TRUE(dispatch(kRunTable, side, spawn_command_task));
    for (int n = 0; n < kOrdered; ++n) {
        auto ordered = quiet_call("in_order", json{{"n", n}});
        ASSERT_TRUE(dispatch(kRunTable, ordered, spawn_command_task));
    }
    held.lock();
    // Waits for 201 entries, 200 ordered and one side by side. EXPECT is used so that a timeout
    // still reaches the lines that open the gate.
    EXPECT_TRUE(g_gate.changed.wait_for(held, std::chrono::seconds(10),
                                        [] { return g_gate.ran.size() == kOrdered + 1; }))
        << g_gate.ran.size() << " of " << kOrdered + 1 << " ran";
    std::vector<int> ordered_ran;
    for (const int n : g_gate.ran) {
        if (n >= 0) ordered_ran.push_back(n);
    }
    std::vector<int> sent(kOrdered);
    // The expected order is 0 to 199, the order of sending. Comparing whole vectors also catches a
    // number that is lost or run twice.
    std::iota(sent.begin(), sent.end(), 0);
    EXPECT_EQ(ordered_ran, sent);
    EXPECT_EQ(g_gate.waiting, kLongCommands) << "a long command ended early";
    // Lets the blocked long commands finish. They are not joined, so they may wake after this test
    // has ended.
    g_gate.open = true;
    g_gate.changed.notify_all();
}

}  // namespace
}  // namespace murmo::commands
