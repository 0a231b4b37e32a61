// Every control of the real main page, in each state a user meets, takes a
// real pointer press at its centre and near its edges inside the 420 × 560
// window, with the fonts of this desktop. A control below the fold is first
// scrolled into view with the wheel, as a person would. What the page saw
// is read back as the pressed element's :active state, and the press is let
// go elsewhere, so that no control acts on it; the states are reached with
// real clicks and keys. With MURMO_TEST_CAPTURES naming a folder, each
// state's pixels are saved there as PNG, to be looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_backend/fake_backend.h"
#include "integration/harness.h"
#include "integration/page_query.h"
#include "platform/linux/png_codec.h"
// Xutil's pixel access before xlib.h takes Xlib's clashing macros away.
#include <X11/Xutil.h>

#include "integration/xlib.h"

namespace murmo::test {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kEmail = "ana@example.com";
constexpr const char* kPassword = "senha-forte-1";
constexpr const char* kAnonKey = "chave-anonima";
constexpr int kAccessTokenSeconds = 86400;
constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 560;
// How far inside a control's edge a press near that edge lands.
constexpr double kEdgeInset = 2;
// Room for a long page: a notch scrolls a few lines.
constexpr int kMaxNotches = 60;
// A notch's scroll has begun within this; a box unchanged for kStillFor
// holds still.
constexpr Millis kScrollStart{500};
constexpr Millis kStillFor{80};
// The column's bar is 6 pixels wide at the right edge; a thumb at the end of
// its track reaches this near that end.
constexpr double kScrollbarMiddle = 3;
constexpr double kOnThumb = 10;
// Where a press is let go: the header's corner, which holds no control.
constexpr int kNeutralOffset = 4;
// The page's fade-ins and a scroll's repaint, before a capture.
constexpr Millis kSettle{500};
// The failed-paste popup shows for 3.5 s; presses meant to land under it are
// made within this much of its showing.
constexpr Millis kPopupFresh{2000};
constexpr int kPressAttempts = 3;

const json kTerms = json::array({
    {{"id", "t1"}, {"termo", "Livia Prado"}, {"frequencia", 9}},
    {{"id", "t2"}, {"termo", "PostgREST"}, {"frequencia", 7}},
    {{"id", "t3"}, {"termo", "Kubernetes"}, {"frequencia", 5}},
    {{"id", "t4"}, {"termo", "Joao Batista de Oliveira Santos"}, {"frequencia", 3}},
    {{"id", "t5"}, {"termo", "SQL"}, {"frequencia", 2}},
    {{"id", "t6"}, {"termo", "Ferrofluido"}, {"frequencia", 1}},
});

struct Box {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    bool contains(const Box& inner) const {
        return inner.x >= x && inner.y >= y && inner.right() <= right() && inner.bottom() <= bottom();
    }
};

Box box_of(const json& element) {
    const json& box = element["box"];
    return {box["x"].get<double>(), box["y"].get<double>(), box["width"].get<double>(),
            box["height"].get<double>()};
}

std::string describe(const Box& box) {
    return "(" + std::to_string(static_cast<int>(box.x)) + ", " + std::to_string(static_cast<int>(box.y)) +
           ") " + std::to_string(static_cast<int>(box.width)) + "×" +
           std::to_string(static_cast<int>(box.height));
}

// How the presses on one control are made.
struct Presses {
    std::vector<std::string> scrollers{".main"};
    // A field is let go where it was pressed: a click into it only moves
    // the caret, while a drag out of it would select, then drag, its text.
    bool field = false;
    // Run before each press; and whether what the press is meant to
    // meet (a popup over the control) still held when the press landed.
    std::function<void()> before_each{};
    std::function<bool()> still_holds{};
};

// Where a control is pressed: its centre and near the middle of each edge.
using PointOf = std::pair<double, double> (*)(const Box&);
const std::pair<const char*, PointOf> kPoints[] = {
    {"centre",
     [](const Box& b) {
         return std::pair{b.x + b.width / 2, b.y + b.height / 2};
     }},
    {"left edge",
     [](const Box& b) {
         return std::pair{b.x + kEdgeInset, b.y + b.height / 2};
     }},
    {"right edge",
     [](const Box& b) {
         return std::pair{b.right() - kEdgeInset, b.y + b.height / 2};
     }},
    {"top edge",
     [](const Box& b) {
         return std::pair{b.x + b.width / 2, b.y + kEdgeInset};
     }},
    {"bottom edge",
     [](const Box& b) {
         return std::pair{b.x + b.width / 2, b.bottom() - kEdgeInset};
     }},
};

class MainPageReach : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = open_display();
        ASSERT_TRUE(display_) << "no X display; run through scripts/test-desktop.sh";
    }

    void start() {
        const auto found = start_main_page(guard_, home_, display(), runner_);
        ASSERT_TRUE(found);
        main_ = *found;
        const Rect area = client_rect(display(), main_);
        ASSERT_EQ(area.width, kWindowWidth);
        ASSERT_EQ(area.height, kWindowHeight);
    }

    // A configuration naming a fake backend that knows the user and holds
    // her vocabulary.
    void serve_backend() {
        backend_.emplace(source_dir());
        backend_->configure({{"anon_key", kAnonKey},
                             {"access_token_ttl", kAccessTokenSeconds},
                             {"users", {{{"email", kEmail}, {"password", kPassword}, {"confirmed", true}}}},
                             {"vocabulary", kTerms}});
        home_.write_backend_config(backend_->base_url(), kAnonKey);
    }

    Display* display() const { return display_.get(); }

    std::optional<json> element(std::string_view selector) { return page_element(runner_, "main", selector); }

    bool shown(std::string_view selector) {
        return wait_until([&] { return element(selector).has_value(); }, kStartTimeout);
    }

    // The element's box; a failure when the page has no such element.
    std::optional<Box> box(std::string_view selector) {
        const auto found = element(selector);
        if (!found) {
            ADD_FAILURE() << "no " << selector << " on the page";
            return std::nullopt;
        }
        return box_of(*found);
    }

    void emit(std::string_view event, json payload = nullptr) {
        const json outcome = runner_.call(
            "test_emit", {{"event", event}, {"payload", std::move(payload)}, {"target", "main"}});
        ASSERT_TRUE(outcome.value("ok", false)) << outcome.dump();
    }

    // The element's box once it holds still: the page eases its scrolls and
    // its cards' entrances, and a press aimed at a moving box misses.
    std::optional<Box> settled_box(std::string_view selector) {
        std::optional<Box> last = box(selector);
        const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
        while (last && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kStillFor);
            const std::optional<Box> now = box(selector);
            if (!now || (now->x == last->x && now->y == last->y && now->width == last->width &&
                         now->height == last->height)) {
                return now;
            }
            last = now;
        }
        return last;
    }

    std::pair<int, int> on_screen(double x, double y) {
        const Rect area = client_rect(display(), main_);
        return {area.x + static_cast<int>(x), area.y + static_cast<int>(y)};
    }

    // Turns the wheel until `selector` lies whole inside each of `scrollers`
    // (outermost first), the pointer over the scroller that still hides it:
    // over the main column's side margin, where no inner scroller lies, or
    // over the inner scroller's middle.
    void wheel_into_view(std::string_view selector, const std::vector<std::string>& scrollers) {
        for (int notch = 0;; ++notch) {
            const std::optional<Box> target = settled_box(selector);
            ASSERT_TRUE(target);
            const std::string* hiding = nullptr;
            Box band;
            for (const std::string& scroller : scrollers) {
                const std::optional<Box> found = box(scroller);
                ASSERT_TRUE(found);
                band = *found;
                if (!band.contains(*target)) {
                    hiding = &scroller;
                    break;
                }
            }
            if (hiding == nullptr) return;
            ASSERT_LT(notch, kMaxNotches) << selector << " at " << describe(*target) << " never came into "
                                          << *hiding << " at " << describe(band);
            const bool outermost = hiding == &scrollers.front();
            const auto [x, y] = on_screen(outermost ? band.x + kNeutralOffset * 2 : band.x + band.width / 2,
                                          band.y + band.height / 2);
            move_pointer(display(), x, y);
            turn_wheel(display(), target->bottom() > band.bottom());
            // The page scrolls in its own time.
            wait_until([&] { return box(selector).value_or(Box{}).y != target->y; }, kScrollStart);
        }
    }

    void wheel_into_view(std::string_view selector) { wheel_into_view(selector, {".main"}); }

    // Whether the element lies whole inside the main column's visible band.
    bool inside_column(std::string_view selector) {
        const std::optional<Box> column = box(".main");
        const std::optional<Box> target = box(selector);
        return column && target && column->contains(*target);
    }

    // Presses the left button at each of kPoints of the control, measured
    // afresh, checking that the page took the press on that control, then
    // lets go over the header, where no control acts.
    void expect_presses_reach(std::string_view selector, const Presses& how = {}) {
        SCOPED_TRACE(std::string(selector));
        ASSERT_NO_FATAL_FAILURE(wheel_into_view(selector, how.scrollers));
        const std::string active = std::string(selector) + ":active";
        for (const auto& [where, at] : kPoints) {
            bool reached = false;
            Box control;
            for (int attempt = 0; attempt < kPressAttempts && !reached; ++attempt) {
                if (how.before_each) how.before_each();
                const std::optional<Box> found = settled_box(selector);
                ASSERT_TRUE(found);
                control = *found;
                const auto [px, py] = at(control);
                const auto [x, y] = on_screen(px, py);
                move_pointer(display(), x, y);
                press_left_button(display(), true);
                reached = wait_until([&] { return element(active).has_value(); }, Millis(2000));
                const bool held = !how.still_holds || how.still_holds();
                if (!how.field) {
                    const auto [away_x, away_y] = on_screen(kNeutralOffset, kNeutralOffset);
                    move_pointer(display(), away_x, away_y);
                }
                press_left_button(display(), false);
                EXPECT_TRUE(wait_until([&] { return !element(active); }))
                    << "still pressed after the release";
                if (!held) reached = false;  // what it was meant to meet went meanwhile: press again
            }
            EXPECT_TRUE(reached) << "a press at the " << where << " of " << describe(control)
                                 << " did not reach the control";
        }
    }

    // A click as a person makes it, at the control's centre once it is in view.
    void click(std::string_view selector, const std::vector<std::string>& scrollers = {".main"}) {
        ASSERT_NO_FATAL_FAILURE(wheel_into_view(selector, scrollers));
        const auto found = element(selector);
        ASSERT_TRUE(found) << selector;
        const auto [x, y] = screen_centre(display(), main_, *found);
        click_at(display(), x, y);
    }

    // Clicks into the field and types `text` with real keys.
    void type_into(std::string_view selector, std::string_view text) {
        ASSERT_NO_FATAL_FAILURE(click(selector));
        ASSERT_TRUE(type_into_clicked_field(runner_, display(), selector, text));
    }

    bool focusable_is(bool focusable) {
        return wait_until([&] { return wm_input_hint(display(), main_) == focusable; });
    }

    // The window's pixels as the screen shows them, saved for a person to
    // look at.
    void capture(std::string_view name) {
        const char* folder = std::getenv("MURMO_TEST_CAPTURES");
        if (folder == nullptr || *folder == '\0') return;
        std::this_thread::sleep_for(kSettle);
        const Rect area = client_rect(display(), main_);
        XImage* image = XGetImage(display(), DefaultRootWindow(display()), area.x, area.y,
                                  static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                                  AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        ClipboardImage picture{static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height), {}};
        picture.rgba.reserve(static_cast<size_t>(area.width) * static_cast<size_t>(area.height) * 4);
        for (int y = 0; y < area.height; ++y) {
            for (int x = 0; x < area.width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                picture.rgba.push_back(static_cast<uint8_t>((pixel & image->red_mask) >> 16));
                picture.rgba.push_back(static_cast<uint8_t>((pixel & image->green_mask) >> 8));
                picture.rgba.push_back(static_cast<uint8_t>(pixel & image->blue_mask));
                picture.rgba.push_back(0xff);
            }
        }
        XDestroyImage(image);
        const Result<std::string> png = encode_png(picture);
        ASSERT_TRUE(png);
        write_file(fs::path(folder) / (std::string(name) + ".png"), *png);
    }

    std::optional<murmo::testing::FakeBackend> backend_;
    TestHome home_;
    ProcessGuard guard_;
    DisplayPtr display_{nullptr, nullptr};
    CommandRunner runner_;
    XWindow main_ = 0;
};

TEST_F(MainPageReach, TheSetUpCardIsSeenWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(shown(".config-example"));
    capture("set-up-card");
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".auth-card"));
    EXPECT_EQ(text_of(element(".auth-card > p.auth-desc:last-of-type")),
              "Reinicie o app após criar o arquivo. As chaves ficam no arquivo local — nunca no binário.");
    capture("set-up-card-scrolled");
}

// Sign-in, the two onboarding cards and the vocabulary panel, one after the
// other as a new user meets them.
TEST_F(MainPageReach, EveryControlOfTheFirstRunTakesAPress) {
    ASSERT_NO_FATAL_FAILURE(serve_backend());
    ASSERT_NO_FATAL_FAILURE(start());

    // ---- Sign-in: the fields filled, so that "Entrar" is enabled.
    ASSERT_TRUE(shown("#auth-email"));
    capture("sign-in-card");
    ASSERT_TRUE(focusable_is(true));
    ASSERT_TRUE(activate_window(display(), main_));
    ASSERT_NO_FATAL_FAILURE(type_into("#auth-email", kEmail));
    ASSERT_NO_FATAL_FAILURE(type_into("#auth-password", kPassword));
    expect_presses_reach("#auth-email", {.field = true});
    expect_presses_reach("#auth-password", {.field = true});
    expect_presses_reach(".auth-card .auth-btn.primary");
    capture("sign-in-card-scrolled");
    // Back at the top, the keyboard alone reaches "Entrar" from the password field.
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".visualizer-wrap"));
    ASSERT_NO_FATAL_FAILURE(click("#auth-password"));
    ASSERT_TRUE(wait_until([&] { return element("#auth-password:focus").has_value(); }));
    send_key(display(), "Tab", true);
    send_key(display(), "Tab", false);
    ASSERT_TRUE(wait_until([&] { return element(".auth-btn.primary:focus").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return inside_column(".auth-btn.primary"); }))
        << "the focused button lies outside the column";
    ASSERT_NO_FATAL_FAILURE(click(".auth-card .auth-btn.primary"));

    // ---- The guide, once signed in.
    ASSERT_TRUE(shown(".guide-card")) << read_file(home_.log_path());
    EXPECT_TRUE(focusable_is(false));
    capture("onboarding-guide");
    expect_presses_reach(".guide-card .auth-btn.primary", {.scrollers = {".guide-card"}});
    ASSERT_NO_FATAL_FAILURE(click(".guide-card .auth-btn.primary", {".guide-card"}));

    // ---- The minimize step.
    ASSERT_TRUE(wait_until([&] { return text_of(element(".onboard-title")) == "Antes de começar"; }));
    capture("onboarding-minimize");
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".onboard-card"));
    for (const char* control : {".onboard-actions .auth-btn.ghost", ".onboard-actions .auth-btn.primary"}) {
        expect_presses_reach(control);
    }
    EXPECT_EQ(text_of(element(".onboard-actions .auth-btn.primary")), "Minimizar e começar");
    capture("onboarding-minimize-scrolled");
    ASSERT_NO_FATAL_FAILURE(click(".onboard-actions .auth-btn.ghost"));  // "Entendi"

    // ---- The vocabulary panel with its terms and an error.
    ASSERT_TRUE(shown(".vocab-toggle"));
    ASSERT_NO_FATAL_FAILURE(click(".vocab-toggle"));
    ASSERT_TRUE(wait_until([&] { return element(".vocab-item:nth-child(6)").has_value(); }, kStartTimeout));
    ASSERT_TRUE(focusable_is(true));
    ASSERT_TRUE(activate_window(display(), main_));
    ASSERT_NO_FATAL_FAILURE(type_into("#vocab-input", "PostgREST"));
    ASSERT_NO_FATAL_FAILURE(click(".vocab-add"));
    ASSERT_TRUE(
        wait_until([&] { return text_of(element(".vocab-erro")) == "Esse termo já está na lista."; }));
    capture("vocabulary-panel");
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".vocab-panel"));
    capture("vocabulary-panel-scrolled");
    // The window takes the keyboard while the panel is open: its keys scroll
    // the column as well.
    ASSERT_NO_FATAL_FAILURE(click(".vocab-hint"));
    const auto panel_top = [&] { return settled_box(".vocab-panel").value_or(Box{}).y; };
    for (const auto& [key, up] : {std::pair{"Page_Up", true}, std::pair{"Page_Down", false}}) {
        const double before = panel_top();
        send_key(display(), key, true);
        send_key(display(), key, false);
        ASSERT_TRUE(wait_until([&] { return box(".vocab-panel").value_or(Box{}).y != before; })) << key;
        const double after = panel_top();
        EXPECT_TRUE(up ? after > before : after < before)
            << key << " moved the panel from " << before << " to " << after;
    }
    expect_presses_reach(".vocab-toggle");
    expect_presses_reach("#vocab-input", {.field = true});
    expect_presses_reach(".vocab-add");
    for (int row = 1; row <= static_cast<int>(kTerms.size()); ++row) {
        expect_presses_reach(".vocab-item:nth-child(" + std::to_string(row) + ") .vocab-remove",
                             {.scrollers = {".main", ".vocab-list"}});
    }
    // The last term, just pressed, goes with a click.
    ASSERT_NO_FATAL_FAILURE(click(".vocab-item:nth-child(6) .vocab-remove", {".main", ".vocab-list"}));
    EXPECT_TRUE(wait_until([&] { return !element(".vocab-item:nth-child(6)"); }));
    EXPECT_EQ(backend_->requests_to("DELETE", "/rest/v1/user_vocabulary").size(), 1U);
}

// The cards a dictation leaves: an error, and a transcript whose paste failed
// under the popup that floats over the card.
TEST_F(MainPageReach, TheCardsOfADictationTakeAPress) {
    home_.write_backend_config("http://127.0.0.1:9", kAnonKey);
    home_.write_session(R"({"user_jwt":")" + jwt_expiring_tomorrow("alcance") +
                        R"(","refresh_token":"r-1"})");
    ASSERT_NO_FATAL_FAILURE(start());
    // Past the onboarding, as after the first run: the usage area shows.
    ASSERT_TRUE(shown(".guide-card"));
    ASSERT_NO_FATAL_FAILURE(click(".guide-card .auth-btn.primary", {".guide-card"}));
    ASSERT_TRUE(wait_until([&] { return element(".onboard-actions .auth-btn.ghost").has_value(); }));
    ASSERT_NO_FATAL_FAILURE(click(".onboard-actions .auth-btn.ghost"));
    ASSERT_TRUE(shown(".vocab-toggle"));
    capture("idle");

    ASSERT_NO_FATAL_FAILURE(emit("hotkey:record-start"));
    ASSERT_TRUE(wait_until([&] { return has_class(element(".visualizer-wrap"), "recording"); }));
    capture("recording");  // all of it fits: centred, no bar
    ASSERT_NO_FATAL_FAILURE(emit("usage:update", {{"words", 2400}, {"limit", 2000}}));
    ASSERT_NO_FATAL_FAILURE(emit("transcription:error",
                                 "Erro ao transcrever: 503 Service Unavailable — o servidor está ocupado"));
    ASSERT_TRUE(shown(".error-card"));
    EXPECT_TRUE(focusable_is(false));
    capture("error-card");
    // The wheel scrolls the column although the window takes no focus.
    const double frame_top = settled_box(".visualizer-wrap").value_or(Box{}).y;
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".error-card"));
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".usage-banner"));
    const double scrolled_top = settled_box(".visualizer-wrap").value_or(Box{}).y;
    EXPECT_LT(scrolled_top, frame_top) << "the banner was in view unscrolled";
    // And its bar's thumb, at the bottom now, drags the column back up.
    const Box column = box(".main").value_or(Box{});
    const auto [thumb_x, thumb_y] = on_screen(column.right() - kScrollbarMiddle, column.bottom() - kOnThumb);
    move_pointer(display(), thumb_x, thumb_y);
    press_left_button(display(), true);
    move_pointer(display(), thumb_x, thumb_y - static_cast<int>(column.height / 2));
    press_left_button(display(), false);
    EXPECT_GT(settled_box(".visualizer-wrap").value_or(Box{}).y, scrolled_top) << "the thumb did not drag";
    capture("error-card-scrolled");

    ASSERT_NO_FATAL_FAILURE(emit("hotkey:record-start"));
    const std::string final_text =
        "Bom dia a todos. Hoje vamos falar do cronograma do projeto, das entregas da semana que vem e do "
        "orçamento do segundo semestre, que ainda depende da aprovação da diretoria.";
    ASSERT_NO_FATAL_FAILURE(
        emit("transcription:done", {{"raw_text", "bom dia a todos hoje vamos falar do cronograma"},
                                    {"final_text", final_text},
                                    {"duration_ms", 8400},
                                    {"whisper_only", false}}));
    ASSERT_TRUE(shown(".transcript-card"));
    auto shown_at = std::chrono::steady_clock::now() - kPopupFresh;
    // The popup goes 3.5 s after its event: a fresh one once the last has gone.
    const auto popup_fresh = [&] {
        if (std::chrono::steady_clock::now() - shown_at < kPopupFresh) return;
        ASSERT_TRUE(wait_until([&] { return !element(".paste-popup"); }));
        ASSERT_NO_FATAL_FAILURE(emit("paste:error", "Ctrl+V não chegou"));
        shown_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until([&] { return element(".paste-popup").has_value(); }));
    };
    const auto popup_shown = [&] { return element(".paste-popup").has_value(); };
    popup_fresh();
    capture("transcript-failed-paste");
    for (const char* control : {".copy-btn", ".raw-summary"}) {
        expect_presses_reach(control, {.before_each = popup_fresh, .still_holds = popup_shown});
    }
    ASSERT_NO_FATAL_FAILURE(wheel_into_view(".transcript-card"));
    popup_fresh();
    capture("transcript-failed-paste-scrolled");
}

}  // namespace
}  // namespace murmo::test
