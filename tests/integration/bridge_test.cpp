// The script bridge in real web views. Both windows of the test build run
// tests/pages/bridge-test.html, which reports each result as a console line
// on standard error; the test checks those results and what an X client sees
// of the windows the pages acted on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "integration/harness.h"

// After gtest and the harness.
#include "integration/xlib.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kPage = "bridge-test.html";
constexpr std::string_view kRefusedNavigation = "navegação recusada para http://127.0.0.1";
constexpr std::string_view kSessionRestored = "Sessão restaurada de ~/.murmo/session.json ✓";
constexpr std::string_view kJwtStored = "JWT atualizado ✓";
constexpr std::string_view kNoConfigError = "Configuração não carregada — crie ~/.murmo/config.toml";
constexpr std::string_view kNoConfigStatus =
    R"({"ok":true,"value":{"has_config":false,"has_jwt":false,"supabase_url":null,"anon_key":null}})";
// A backend address nothing answers on.
constexpr std::string_view kConfig =
    "[supabase]\nproject_url = \"http://127.0.0.1:9\"\nanon_key = \"anon-test-key\"\n";
// Both pages' whole runs, start-up included.
constexpr Millis kPagesTimeout{30000};
constexpr mode_t kPrivateFile = 0600;
constexpr int kListenBacklog = 8;

const std::vector<std::string> kWindows = {"main", "overlay"};

// ---- The pages' reports -----------------------------------------------------------

// A text member of a report; empty when missing or not a text.
std::string text_of(const json& report, const char* key) {
    const auto found = report.find(key);
    return found != report.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The first report of `window` with `step` (and, when given, `name`); JSON
// null, and a failure, when there is none.
json report_of(const std::vector<json>& reports, std::string_view window, std::string_view step,
               std::string_view name = {}) {
    for (const json& report : reports) {
        if (text_of(report, "window") == window && text_of(report, "step") == step &&
            (name.empty() || text_of(report, "name") == name)) {
            return report;
        }
    }
    ADD_FAILURE() << "no report " << step << " " << name << " from window " << window;
    return nullptr;
}

// The result of the page's call `name`, as compact JSON text.
std::string call_result(const std::vector<json>& reports, std::string_view window, std::string_view name) {
    const json report = report_of(reports, window, "call", name);
    return report.contains("result") ? report.at("result").dump() : "(missing)";
}

bool both_pages_done(const Process& process) {
    const auto reports = read_reports(process);
    return std::all_of(kWindows.begin(), kWindows.end(), [&](const std::string& window) {
        return std::any_of(reports.begin(), reports.end(), [&](const json& report) {
            return text_of(report, "window") == window && text_of(report, "step") == "done";
        });
    });
}

// Starts the test build with the bridge page in both windows and waits until
// both have run to the end. Standard error carries the reports.
Process& run_pages(ProcessGuard& guard, const TestHome& home, const std::string& main_query,
                   const std::string& overlay_query) {
    Process& process = guard.add(launch(home,
                                        {{"MURMO_TEST_MAIN_PAGE", std::string(kPage) + main_query},
                                         {"MURMO_TEST_OVERLAY_PAGE", std::string(kPage) + overlay_query}},
                                        murmo_test_pages_binary()));
    EXPECT_TRUE(wait_until([&] { return both_pages_done(process); }, kPagesTimeout))
        << "the pages did not finish; running: " << is_running(process) << "\nstderr:\n"
        << read_file(process.stderr_path) << "\nlog:\n"
        << read_file(home.log_path());
    return process;
}

// Ends the program alone, as its own quit does, and waits for its web
// processes to follow: on their way out they commit what the pages put into
// local storage. (Stopping the whole group at once can lose the last writes.)
void end_program(Process& process) {
    kill(process.pid, SIGTERM);
    EXPECT_TRUE(wait_exit(process));
    EXPECT_TRUE(wait_until([&] { return !group_has_live_members(process.pid); }))
        << "web processes left behind";
}

// ---- A foreign origin ------------------------------------------------------------------

// A port on 127.0.0.1 the pages try to leave for. Nothing accepts on it: a
// connection attempt stays queued, so it shows even after the fact.
struct ForeignOrigin {
    int fd = -1;
    uint16_t port = 0;

    ForeignOrigin() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd, kListenBacklog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
    }
    ~ForeignOrigin() { close(fd); }
    ForeignOrigin(const ForeignOrigin&) = delete;
    ForeignOrigin& operator=(const ForeignOrigin&) = delete;

    std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }

    bool contacted() const {
        pollfd waiting{fd, POLLIN, 0};
        return poll(&waiting, 1, 0) > 0;
    }
};

// ---- X11 ------------------------------------------------------------------------------------

// The top-left corner of the window's frame in root coordinates.
std::pair<int, int> outer_corner(Display* display, XWindow window) {
    const Rect area = client_rect(display, window);
    const FrameExtents frame = frame_extents(display, window);
    return {area.x - static_cast<int>(frame.left), area.y - static_cast<int>(frame.top)};
}

// ---- One start of both pages, shared by the checks below ---------------------------

// No configuration file; both pages try to leave for a foreign origin.
class BridgePagesTest : public ::testing::Test {
  protected:
    struct Run {
        TestHome home;
        ProcessGuard guard;
        ForeignOrigin foreign;
        DisplayPtr display{nullptr, nullptr};
        Process* murmo = nullptr;
        std::vector<json> reports;
    };

    static void SetUpTestSuite() {
        run_ = new Run;
        run_->display = open_display();
        if (!run_->display) {
            return;
        }
        const std::string query = "?foreign=" + run_->foreign.address();
        run_->murmo = &run_pages(run_->guard, run_->home, query, query);
        run_->reports = read_reports(*run_->murmo);
    }

    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(run_->display) << "no X display; run through scripts/test-desktop.sh";
        ASSERT_TRUE(both_pages_done(*run_->murmo));
    }

    static const std::vector<json>& reports() { return run_->reports; }
    static Display* display() { return run_->display.get(); }

    static Run* run_;
};

BridgePagesTest::Run* BridgePagesTest::run_ = nullptr;

TEST_F(BridgePagesTest, BridgeIsThereBeforeThePageScriptsAndBothPagesRanThrough) {
    for (const std::string& window : kWindows) {
        SCOPED_TRACE(window);
        const json start = report_of(reports(), window, "start");
        EXPECT_EQ(start.value("bridgeAtStart", false), true);
        EXPECT_EQ(text_of(start, "label"), window);
    }
    for (const json& report : reports()) {
        EXPECT_NE(text_of(report, "step"), "error") << report.dump();
    }
}

TEST_F(BridgePagesTest, OwnCommandsAnswerBothPages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"version", R"({"ok":true,"value":"0.1.16"})"},
        {"usage", R"({"ok":true,"value":{"words":0,"limit":2000}})"},
        {"case variant", R"({"ok":false,"error":"Command Get_app_version not found"})"},
        {"jwt missing",
         R"({"ok":false,"error":"argumento `jwt` inválido no comando `set_user_jwt`: ausente"})"},
        {"status", std::string(kNoConfigStatus)},
    };
    for (const std::string& window : kWindows) {
        for (const auto& [name, expected] : cases) {
            EXPECT_EQ(call_result(reports(), window, name), expected) << window << ": " << name;
        }
    }
    // Without a configuration nothing is stored.
    EXPECT_EQ(call_result(reports(), "overlay", "store tokens"),
              json({{"ok", false}, {"error", std::string(kNoConfigError)}}).dump());
    EXPECT_EQ(call_result(reports(), "overlay", "status after"), kNoConfigStatus);
    EXPECT_FALSE(fs::exists(run_->home.murmo_dir() / "session.json"));
}

TEST_F(BridgePagesTest, RefusedAndAbsentOperationsAnswerTheirTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
        {"plugin:window|set_focus", "Command plugin:window|set_focus not allowed by ACL"},
        {"plugin:window|unminimize", "Command plugin:window|unminimize not allowed by ACL"},
        {"plugin:image|new", "Command plugin:image|new not allowed by ACL"},
        {"plugin:webview|create_webview_window",
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        {"plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
        {"plugin:window", "Command plugin:window not allowed by ACL"},
        {"plugin:global-shortcut|register", "plugin global-shortcut not found"},
    };
    for (const std::string& window : kWindows) {
        for (const auto& [name, error] : cases) {
            EXPECT_EQ(call_result(reports(), window, name), json({{"ok", false}, {"error", error}}).dump())
                << window;
        }
    }
}

TEST_F(BridgePagesTest, WindowPositionIsTheXFramesCornerAndMoves) {
    for (const std::string& window : kWindows) {
        const json moved = report_of(reports(), window, "moved");
        EXPECT_EQ(moved["position"], moved["target"]) << window;
    }
    // The hidden overlay takes its position when shown; "main" is on screen.
    const auto main = wait_for_window(display(), run_->murmo->pid, kMainTitle);
    ASSERT_TRUE(main);
    const json target = report_of(reports(), "main", "moved")["target"];
    const std::pair<int, int> expected{target.value("x", -1), target.value("y", -1)};
    std::pair<int, int> corner;
    EXPECT_TRUE(wait_until([&] {
        corner = outer_corner(display(), *main);
        return corner == expected;
    })) << "X frame corner "
        << corner.first << "," << corner.second << ", page moved it to " << target.dump();
}

TEST_F(BridgePagesTest, IgnoringCursorEventsEmptiesTheXInputShape) {
    const auto main = wait_for_window(display(), run_->murmo->pid, kMainTitle);
    const auto overlay = wait_for_window(display(), run_->murmo->pid, "Murmo Overlay");
    ASSERT_TRUE(main && overlay);
    // The overlay's page left it on; "main" set it and cleared it again.
    EXPECT_TRUE(wait_until([&] { return input_shape(display(), *overlay).empty(); }));
    const Rect area = client_rect(display(), *main);
    std::vector<Rect> shape;
    EXPECT_TRUE(wait_until([&] {
        shape = input_shape(display(), *main);
        return shape.size() == 1 && shape[0].x == 0 && shape[0].y == 0 && shape[0].width == area.width &&
               shape[0].height == area.height;
    })) << "input shape of \"main\" has "
        << shape.size() << " rectangles";
}

TEST_F(BridgePagesTest, EventsReachTheirWindowsOnlyUntilUnlistened) {
    // "main" emitted, in order: an object to all, no payload to all, one to
    // each window, then "end" to all.
    const auto expected_pings = [](const std::string& only) {
        json pings = json::array();
        for (const json& payload :
             {json({{"n", 1}, {"text", "olá ✓"}}), json(nullptr), json(only), json("end")}) {
            pings.push_back({{"event", "test:ping"}, {"payload", payload}});
        }
        return pings.dump();
    };
    for (const std::string& window : kWindows) {
        SCOPED_TRACE(window);
        EXPECT_EQ(report_of(reports(), window, "met").value("ok", false), true);
        EXPECT_EQ(report_of(reports(), window, "pings")["pings"].dump(), expected_pings("only " + window));
        const json unlisten = report_of(reports(), window, "unlisten");
        EXPECT_EQ(unlisten["kept"], json::array({window}));
        EXPECT_EQ(unlisten["dropped"], json::array());
    }
}

TEST_F(BridgePagesTest, PageTableAnswersWithFallbacksAndTypes) {
    struct Fetch {
        std::string path;
        std::string type;
        std::string title;  // tells the documents apart
    };
    const std::vector<Fetch> cases = {
        {"/", "text/html", "Murmo"},
        {"/overlay", "text/html", "Murmo Overlay"},
        {"/nao-existe.png", "text/html", "Murmo"},  // the main page's document
        {"/logo.svg", "image/svg+xml", "Murmo"},
    };
    for (const std::string& window : kWindows) {
        for (const Fetch& fetch : cases) {
            const auto found = std::find_if(reports().begin(), reports().end(), [&](const json& report) {
                return text_of(report, "window") == window && text_of(report, "step") == "fetch" &&
                       text_of(report, "path") == fetch.path;
            });
            ASSERT_NE(found, reports().end()) << window << " fetched no " << fetch.path;
            EXPECT_EQ(found->value("status", 0), 200) << fetch.path;
            EXPECT_EQ(text_of(*found, "type"), fetch.type) << fetch.path;
            EXPECT_EQ(text_of(*found, "title"), fetch.title) << fetch.path;
        }
    }
}

TEST_F(BridgePagesTest, NavigationToAnotherOriginIsRefused) {
    // A frame and then the page itself, from each window.
    constexpr size_t kAttempts = 4;
    EXPECT_TRUE(wait_for_log(run_->home.log_path(), kRefusedNavigation, kEventTimeout, kAttempts))
        << read_file(run_->home.log_path());
    EXPECT_FALSE(run_->foreign.contacted()) << "the foreign origin was contacted";
}

// ---- Restarts --------------------------------------------------------------------------------

TEST(BridgeRestartTest, StorageSurvivesAndTheSessionIsStoredAndRestored) {
    const auto display = open_display();
    ASSERT_TRUE(display) << "no X display; run through scripts/test-desktop.sh";
    TestHome home;
    ProcessGuard guard;

    Process& first = run_pages(guard, home, "", "");
    for (const std::string& window : kWindows) {
        EXPECT_EQ(report_of(read_reports(first), window, "storage")["previous"], nullptr) << window;
    }
    end_program(first);

    home.write_config(kConfig);
    Process& second = run_pages(guard, home, "", "?minimize=main");
    const auto reports = read_reports(second);
    const std::string configured = json({{"ok", true},
                                         {"value",
                                          {{"has_config", true},
                                           {"has_jwt", false},
                                           {"supabase_url", "http://127.0.0.1:9"},
                                           {"anon_key", "anon-test-key"}}}})
                                       .dump();
    for (const std::string& window : kWindows) {
        SCOPED_TRACE(window);
        EXPECT_EQ(report_of(reports, window, "storage")["previous"], json("1"));
        EXPECT_EQ(call_result(reports, window, "status"), configured);
    }
    EXPECT_EQ(call_result(reports, "overlay", "store tokens"), R"({"ok":true,"value":null})");
    json stored = json::parse(configured);
    stored["value"]["has_jwt"] = true;
    EXPECT_EQ(call_result(reports, "overlay", "status after"), stored.dump());
    EXPECT_EQ(count_records(read_log(home.log_path()), kJwtStored), 1U);
    const fs::path session = home.murmo_dir() / "session.json";
    ASSERT_TRUE(fs::exists(session));
    struct stat info {};
    ASSERT_EQ(::stat(session.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, kPrivateFile);

    // The overlay's page minimized "main": the check concerns the calling
    // window, the label names the target.
    EXPECT_EQ(call_result(reports, "overlay", "minimize main"), R"({"ok":true,"value":null})");
    const auto main = wait_for_window(display.get(), second.pid, kMainTitle);
    ASSERT_TRUE(main);
    EXPECT_TRUE(wait_until([&] { return has_net_wm_state(display.get(), *main, "_NET_WM_STATE_HIDDEN"); }))
        << "\"main\" not minimized";
    stop(second);

    // The next start reads back what the overlay's page stored.
    guard.add(launch(home));
    EXPECT_TRUE(wait_for_log(home.log_path(), kStarted, kStartTimeout, 3));
    EXPECT_EQ(count_records(read_log(home.log_path()), kSessionRestored), 1U);
}

}  // namespace
}  // namespace murmo::test
