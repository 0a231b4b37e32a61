// The clipboard paste and the simulated keys under it, on the test desktop:
// another application's text entry (murmo_test_window) has the focus, this
// test binary pastes into it exactly as Murmo does, and xclip, a third X
// client, puts the earlier clipboard in place and reads it back afterwards.
#include "hotkey/paste.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"
#include "lib/tray.h"
#include "logging/logging.h"
#include "platform/clipboard.h"
#include "platform/keys.h"
#include "platform/linux/png_codec.h"

// After gtest and the harness.
#include <X11/XKBlib.h>

#include "integration/xlib.h"

extern char** environ;

namespace murmo::test {
namespace {

using namespace std::chrono_literals;

constexpr Millis kLandTimeout{3000};
constexpr int kLatePasteMs = 300;
constexpr int kLateRounds = 50;
constexpr std::size_t kKeymapBytes = 32;
constexpr unsigned long kNoSelectionOwner = 0;  // Xlib's None
constexpr unsigned kShiftMask = 1U << 0;
constexpr unsigned kControlMask = 1U << 2;

// ---- xclip, another program's clipboard ---------------------------------------------

ClipboardImage small_picture() {
    ClipboardImage image;
    image.width = 3;
    image.height = 2;
    image.rgba = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,  255, 255,
                  10,  20, 30, 0,   40, 50,  60, 200, 70, 80, 90,  255};
    return image;
}

// ---- The X server as another client sees it --------------------------------------

unsigned long clipboard_owner(Display* display) {
    return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", 0));
}

void clear_clipboard(Display* display) {
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", 0), kNoSelectionOwner, CurrentTime);
    XSync(display, 0);
}

bool key_is_down(Display* display, KeySym keysym) {
    std::array<char, kKeymapBytes> keys{};
    XQueryKeymap(display, keys.data());
    const KeyCode code = XKeysymToKeycode(display, keysym);
    return (static_cast<unsigned char>(keys[code / 8]) & (1U << (code % 8))) != 0;
}

// Takes "v" out of the keyboard map for as long as it lives: no key types
// it any more, so the simulated click of "v" fails.
class WithoutKeyV {
  public:
    explicit WithoutKeyV(Display* display) : display_(display), code_(XKeysymToKeycode(display, XK_v)) {
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(display_, code_, 1, &per_code);
        saved_.assign(syms, syms + per_code);
        XFree(syms);
        std::vector<KeySym> replaced(saved_.size(), NoSymbol);
        replaced[0] = XK_F13;
        XChangeKeyboardMapping(display_, code_, per_code, replaced.data(), 1);
        XSync(display_, 0);
    }
    ~WithoutKeyV() {
        XChangeKeyboardMapping(display_, code_, static_cast<int>(saved_.size()), saved_.data(), 1);
        XSync(display_, 0);
    }
    WithoutKeyV(const WithoutKeyV&) = delete;
    WithoutKeyV& operator=(const WithoutKeyV&) = delete;

  private:
    Display* display_;
    KeyCode code_;
    std::vector<KeySym> saved_;
};

// The keyboard layout as the case found it, loaded again when it ends: that
// also undoes a remap of single keys, and the first group is made active.
class LayoutKept {
  public:
    explicit LayoutKept(Display* display) : display_(display) {
        for (const std::string& line : lines_of(run({"setxkbmap", "-query"}).output)) {
            if (line.starts_with("layout:")) layout_ = value_of(line);
            if (line.starts_with("variant:")) variant_ = value_of(line);
        }
    }
    ~LayoutKept() {
        XkbLockGroup(display_, XkbUseCoreKbd, 0);
        XSync(display_, 0);
        (void)run({"setxkbmap", "-layout", layout_, "-variant", variant_});
    }
    LayoutKept(const LayoutKept&) = delete;
    LayoutKept& operator=(const LayoutKept&) = delete;

  private:
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::string value_of(const std::string& line) {
        const size_t start = line.find_first_not_of(' ', line.find(':') + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }

    Display* display_;
    std::string layout_ = "us";
    std::string variant_;
};

// The keys typing "v" and "b" trade places.
void swap_v_and_b(Display* display) {
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    const KeyCode b = XKeysymToKeycode(display, XK_b);
    int per_code = 0;
    KeySym* v_syms = XGetKeyboardMapping(display, v, 1, &per_code);
    std::vector<KeySym> old_v(v_syms, v_syms + per_code);
    XFree(v_syms);
    KeySym* b_syms = XGetKeyboardMapping(display, b, 1, &per_code);
    std::vector<KeySym> old_b(b_syms, b_syms + per_code);
    XFree(b_syms);
    XChangeKeyboardMapping(display, v, per_code, old_b.data(), 1);
    XChangeKeyboardMapping(display, b, per_code, old_v.data(), 1);
    XSync(display, 0);
}

// ---- The target window ---------------------------------------------------------------

struct KeyEvent {
    std::string name;
    bool press = false;
    unsigned state = 0;
};

std::vector<KeyEvent> key_events(const TestWindow& window) {
    std::vector<KeyEvent> events;
    for (const nlohmann::json& line : read_json_lines(window.process->stdout_path)) {
        if (line.contains("key")) {
            events.push_back(
                {line["key"].get<std::string>(), line["press"].get<bool>(), line["state"].get<unsigned>()});
        }
    }
    return events;
}

const fs::path& log_file() {
    static const fs::path path = [] {
        fs::path file = temp_path("murmo-paste-log");
        logging::init_logging_with({"info", logging::ColourChoice::Never, file});
        return file;
    }();
    return path;
}

class PasteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display_) << "no display";
        (void)log_file();
    }

    TestWindow open_entry(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--title", "Alvo", "--widget", "entry"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::optional<TestWindow> window = start_test_window(guard_, home_, args);
        EXPECT_TRUE(window) << "the test window did not come up";
        return window.value_or(TestWindow{});
    }

    bool lands(const TestWindow& window, std::string_view expected) {
        return wait_until([&] { return test_window_text(window) == expected; }, kLandTimeout);
    }

    DisplayPtr display_ = open_display();
    TestHome home_;
    ProcessGuard guard_;
};

// ---- The key-simulation layer ---------------------------------------------------------

TEST_F(PasteTest, SimulatorReleasesWhatItStillHoldsAndMarksEveryEvent) {
    const TestWindow window = open_entry();
    const KeyCode control = XKeysymToKeycode(display_.get(), XK_Control_L);
    const uint32_t marked_downs = simulated_keys_in_flight[control][1].load();
    const uint32_t marked_ups = simulated_keys_in_flight[control][0].load();
    {
        KeySimulator keys;
        ASSERT_TRUE(keys.key_press(NamedKey::Control));
        EXPECT_EQ(keys.held_keys(), std::vector<NamedKey>{NamedKey::Control});
        EXPECT_TRUE(key_is_down(display_.get(), XK_Control_L));
        EXPECT_EQ(simulated_keys_in_flight[control][1].load(), marked_downs + 1);
        // A modifier press goes out after a release of the key (which the
        // window does not see: the key was up).
        EXPECT_EQ(simulated_keys_in_flight[control][0].load(), marked_ups + 1);
    }
    EXPECT_FALSE(key_is_down(display_.get(), XK_Control_L));
    EXPECT_EQ(simulated_keys_in_flight[control][0].load(), marked_ups + 2);
    EXPECT_TRUE(wait_until([&] {
        const std::vector<std::string> seen = test_window_keys(window);
        return seen == std::vector<std::string>{"Control_L down", "Control_L up"};
    })) << testing::PrintToString(test_window_keys(window));
}

TEST_F(PasteTest, SimulatorRefusesCharactersNoKeyTypes) {
    KeySimulator keys;
    const std::string invalid = "you tried to simulate invalid input: (";
    struct Case {
        char32_t character;
        std::string_view why;
    };
    for (const Case& c :
         {Case{U'\u263A', "no key on the layout"}, Case{U'\x01', "a control character"},
          Case{char32_t{0xD800}, "a lone surrogate"}, Case{U'V', "only on the shifted level"}}) {
        const Result<void> clicked = keys.key_click_char(c.character);
        ASSERT_FALSE(clicked) << c.why;
        EXPECT_TRUE(clicked.error().starts_with(invalid)) << c.why << ": " << clicked.error();
        EXPECT_TRUE(clicked.error().ends_with(")")) << clicked.error();
    }
    EXPECT_TRUE(keys.held_keys().empty());
}

// The key simulation keeps what it learnt of the keyboard from one paste to
// the next: whatever the user changes in between, the Ctrl+V must still go
// out on the key that types "v" now.
TEST_F(PasteTest, ALayoutChangeBetweenTwoPastesStillTypesCtrlV) {
    struct Case {
        std::string name;
        std::vector<std::string> layout_first;  // setxkbmap's arguments, if any
        std::function<void(Display*)> change;
    };
    const std::vector<Case> cases = {
        {"v moved to another key", {}, swap_v_and_b},
        {"another layout loaded",
         {},
         [](Display*) {
             ASSERT_EQ(run({"setxkbmap", "-layout", "us", "-variant", "dvorak"}).exit_code, 0);
         }},
        {"the second layout of the map chosen",
         {"-layout", "us,us", "-variant", ",dvorak"},
         [](Display* display) {
             XkbLockGroup(display, XkbUseCoreKbd, 1);
             XSync(display, 0);
         }},
    };
    const std::vector<std::string> ctrl_v = {"Control_L down", "v down", "v up", "Control_L up"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LayoutKept layout(display_.get());
        if (!c.layout_first.empty()) {
            std::vector<std::string> command = {"setxkbmap"};
            command.insert(command.end(), c.layout_first.begin(), c.layout_first.end());
            ASSERT_EQ(run(command).exit_code, 0);
        }
        const TestWindow window = open_entry();
        ASSERT_TRUE(copy_elsewhere("antes", "UTF8_STRING"));
        ASSERT_TRUE(paste_via_clipboard("um "));
        ASSERT_TRUE(lands(window, "um ")) << test_window_text(window);

        c.change(display_.get());
        const Result<void> pasted = paste_via_clipboard("dois");

        ASSERT_TRUE(pasted) << pasted.error();
        EXPECT_TRUE(lands(window, "um dois")) << test_window_text(window);
        std::vector<std::string> twice = ctrl_v;
        twice.insert(twice.end(), ctrl_v.begin(), ctrl_v.end());
        EXPECT_TRUE(wait_until([&] { return test_window_keys(window) == twice; }))
            << testing::PrintToString(test_window_keys(window));
        EXPECT_EQ(clipboard_elsewhere(), "antes");
    }
}

// ---- The paste ----------------------------------------------------------------------

TEST_F(PasteTest, TypesTheTextAndPutsBackThePreviousText) {
    const TestWindow window = open_entry();
    ASSERT_TRUE(copy_elsewhere("senha secreta", "UTF8_STRING"));

    ASSERT_TRUE(paste_via_clipboard("Olá — mundo… ✓"));

    EXPECT_TRUE(lands(window, "Olá — mundo… ✓")) << test_window_text(window);
    EXPECT_EQ(clipboard_elsewhere(), "senha secreta");
    // One Ctrl+V and nothing else: Alt was only let go of (it was not down,
    // so the window saw no event of it) and Control is up again.
    std::vector<std::string> expected = {"Control_L down", "v down", "v up", "Control_L up"};
    EXPECT_TRUE(wait_until([&] { return test_window_keys(window) == expected; }))
        << testing::PrintToString(test_window_keys(window));
    EXPECT_FALSE(key_is_down(display_.get(), XK_Control_L));
}

TEST_F(PasteTest, PutsBackAPicture) {
    const TestWindow window = open_entry();
    Result<std::string> png = encode_png(small_picture());
    ASSERT_TRUE(png);
    ASSERT_TRUE(copy_elsewhere(*png, "image/png"));

    ASSERT_TRUE(paste_via_clipboard("depois da imagem"));

    EXPECT_TRUE(lands(window, "depois da imagem"));
    const std::optional<std::string> back = clipboard_elsewhere("image/png");
    ASSERT_TRUE(back);
    Result<ClipboardImage> decoded = decode_png(*back);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->width, small_picture().width);
    EXPECT_EQ(decoded->height, small_picture().height);
    EXPECT_EQ(decoded->rgba, small_picture().rgba);
}

// Another program's text in bytes that are not UTF-8 (a Latin-1 "é" under
// UTF8_STRING, say) is still the user's text: it comes back unchanged.
TEST_F(PasteTest, PutsBackATextThatIsNotUtf8ByteForByte) {
    const TestWindow window = open_entry();
    const std::string broken = "caf\xe9 \xff\xfe fim";
    ASSERT_TRUE(copy_elsewhere(broken, "UTF8_STRING"));

    ASSERT_TRUE(paste_via_clipboard("ditado"));

    EXPECT_TRUE(lands(window, "ditado")) << test_window_text(window);
    EXPECT_EQ(clipboard_elsewhere("UTF8_STRING"), broken);
}

TEST_F(PasteTest, WithNothingToSaveTheClipboardKeepsThePastedText) {
    const TestWindow window = open_entry();
    clear_clipboard(display_.get());
    ASSERT_EQ(clipboard_owner(display_.get()), kNoSelectionOwner);

    ASSERT_TRUE(paste_via_clipboard("nada salvo"));

    EXPECT_TRUE(lands(window, "nada salvo")) << test_window_text(window);
    EXPECT_EQ(clipboard_elsewhere(), "nada salvo");
}

// The user may hold keys while a paste runs: the next dictation's chord
// while the previous one is pasted. The Ctrl+V goes out without them, and
// afterwards they are down again until the user lets go of them, whether
// they come from the server's test device or from a keyboard.
TEST_F(PasteTest, KeysTheUserHoldsSpoilNothingAndAreDownAgainAfterwards) {
    for (const KeySource source : {KeySource::TestDevice, KeySource::Keyboard}) {
        SCOPED_TRACE(source == KeySource::TestDevice ? "test device" : "keyboard");
        const TestWindow window = open_entry();
        ASSERT_TRUE(copy_elsewhere("antes", "UTF8_STRING"));
        press_chord(display_.get(), source);
        ASSERT_TRUE(wait_until([&] { return key_is_down(display_.get(), XK_Shift_L); }));

        const Result<void> pasted = paste_via_clipboard("com o atalho");
        ASSERT_TRUE(pasted) << pasted.error();
        EXPECT_TRUE(lands(window, "com o atalho")) << test_window_text(window);
        EXPECT_TRUE(key_is_down(display_.get(), XK_Control_L));
        EXPECT_TRUE(key_is_down(display_.get(), XK_Shift_L));

        release_chord(display_.get(), source);
        EXPECT_TRUE(wait_until([&] {
            return !key_is_down(display_.get(), XK_Shift_L) && !key_is_down(display_.get(), XK_Control_L);
        }));
        // Nothing is left half-held: the next paste, with no key held, is a
        // plain Ctrl+V again.
        ASSERT_TRUE(paste_via_clipboard(" e depois"));
        EXPECT_TRUE(lands(window, "com o atalho e depois")) << test_window_text(window);
        EXPECT_EQ(clipboard_elsewhere(), "antes");
        int pastes = 0;
        for (const KeyEvent& event : key_events(window)) {
            if (event.name == "v" && event.press) {
                ++pastes;
                EXPECT_EQ(event.state & (kShiftMask | kControlMask), kControlMask);
            }
        }
        EXPECT_EQ(pastes, 2);
    }
}

// A target that fetches the clipboard only 300 ms after Ctrl+V must still get
// the dictated text, never the content from before (a password, say), and
// that content must be back afterwards, every time.
TEST_F(PasteTest, ALateReaderGetsTheDictatedTextEveryTime) {
    const TestWindow window = open_entry({"--late-paste", std::to_string(kLatePasteMs)});
    std::string typed;
    for (int round = 0; round < kLateRounds; ++round) {
        const std::string old = "senha-" + std::to_string(round);
        ASSERT_TRUE(copy_elsewhere(old, "UTF8_STRING")) << "round " << round;
        const std::string text = "ditado " + std::to_string(round) + " ";

        const Result<void> pasted = paste_via_clipboard(text);
        ASSERT_TRUE(pasted) << "round " << round << ": " << pasted.error();

        typed += text;
        ASSERT_TRUE(lands(window, typed)) << "round " << round << ": " << test_window_text(window);
        ASSERT_EQ(clipboard_elsewhere(), old) << "round " << round;
    }
}

TEST_F(PasteTest, EmptyTextTouchesNothing) {
    const TestWindow window = open_entry();
    ASSERT_TRUE(copy_elsewhere("intocado", "UTF8_STRING"));
    const unsigned long owner = clipboard_owner(display_.get());
    const uint64_t fetches = clipboard_fetch_count();

    EXPECT_TRUE(paste_via_clipboard(""));

    EXPECT_EQ(clipboard_owner(display_.get()), owner);
    EXPECT_EQ(clipboard_fetch_count(), fetches);
    EXPECT_EQ(clipboard_elsewhere(), "intocado");
    // Give a stray key time to arrive before looking for none.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(test_window_keys(window).empty()) << testing::PrintToString(test_window_keys(window));
    EXPECT_EQ(test_window_text(window), "");
}

TEST_F(PasteTest, AFailedClickLetsGoOfControlAndStillRestores) {
    const TestWindow window = open_entry();
    ASSERT_TRUE(copy_elsewhere("guardado", "UTF8_STRING"));
    Result<void> pasted;
    {
        const WithoutKeyV no_v(display_.get());
        pasted = paste_via_clipboard("não chega");
    }
    ASSERT_FALSE(pasted);
    EXPECT_TRUE(pasted.error().starts_with("Key click error: you tried to simulate invalid input: ("))
        << pasted.error();
    EXPECT_FALSE(key_is_down(display_.get(), XK_Control_L));
    EXPECT_EQ(clipboard_elsewhere(), "guardado");
    EXPECT_TRUE(wait_until([&] {
        return test_window_keys(window) == std::vector<std::string>{"Control_L down", "Control_L up"};
    })) << testing::PrintToString(test_window_keys(window));
    EXPECT_EQ(test_window_text(window), "");
}

// A dictation's field test runs in the pause before the keys: the text is on
// the clipboard by then and no key has gone out. It runs once on every path;
// when it throws, no key goes out and the clipboard is given back.
TEST_F(PasteTest, BeforeKeysRunsOnceWithTheTextOnTheClipboardAndNoKeySent) {
    const TestWindow window = open_entry();
    ASSERT_TRUE(copy_elsewhere("antes", "UTF8_STRING"));
    int runs = 0;
    std::optional<std::string> clipboard_then;
    std::vector<std::string> keys_then;
    const Result<void> pasted = paste_in_turn(take_paste_turn(), "no meio", [&] {
        ++runs;
        clipboard_then = clipboard_elsewhere();
        keys_then = test_window_keys(window);
        return true;
    });
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(clipboard_then, "no meio");
    EXPECT_TRUE(keys_then.empty()) << testing::PrintToString(keys_then);
    EXPECT_TRUE(lands(window, "no meio")) << test_window_text(window);
    EXPECT_EQ(clipboard_elsewhere(), "antes");

    runs = 0;
    EXPECT_TRUE(paste_in_turn(take_paste_turn(), "", [&] {
        ++runs;
        return true;
    }));
    EXPECT_EQ(runs, 1);

    EXPECT_THROW((void)paste_in_turn(take_paste_turn(), "nunca colado",
                                     []() -> bool { throw std::runtime_error("o teste de campo falhou"); }),
                 std::runtime_error);
    EXPECT_EQ(clipboard_elsewhere(), "antes");
    EXPECT_EQ(test_window_text(window), "no meio");
}

// The clipboard goes back once the target has fetched the text. When the
// field test found no text field, the keys go out all the same but nothing
// waits for a fetch: even a target that fetches late (here, well within the
// wait a text field gets) finds the earlier content back by then.
TEST_F(PasteTest, OnlyKeysToATextFieldWaitForTheFetch) {
    constexpr int kFetchAfterMs = 600;
    const TestWindow window = open_entry({"--late-paste", std::to_string(kFetchAfterMs)});
    struct Case {
        bool text_field;
        std::string fetched;
    };
    std::string typed;
    for (const Case& c : {Case{true, "ditado "}, Case{false, "antes"}}) {
        SCOPED_TRACE(c.text_field ? "a text field" : "no text field");
        ASSERT_TRUE(copy_elsewhere("antes", "UTF8_STRING"));
        const uint64_t fetches = clipboard_fetch_count();

        const Result<void> pasted = paste_in_turn(take_paste_turn(), "ditado ", [&] { return c.text_field; });

        ASSERT_TRUE(pasted) << pasted.error();
        EXPECT_EQ(clipboard_fetch_count() > fetches, c.text_field)
            << "a fetch before the clipboard went back";
        typed += c.fetched;
        EXPECT_TRUE(lands(window, typed)) << test_window_text(window);
        EXPECT_EQ(clipboard_elsewhere(), "antes");
    }
}

// What a dictation reads of the clipboard ahead, while the focus settles,
// is put back by the paste of the same turn and never by a later one.
TEST_F(PasteTest, AClipboardReadAheadIsPutBackOnlyInItsOwnTurn) {
    const TestWindow window = open_entry();
    ASSERT_TRUE(copy_elsewhere("lido numa vez sem colagem", "UTF8_STRING"));
    {
        const PasteTurn abandoned = take_paste_turn();
        save_clipboard_ahead(abandoned);
    }
    ASSERT_TRUE(copy_elsewhere("copiado depois", "UTF8_STRING"));
    ASSERT_TRUE(paste_via_clipboard("um "));
    EXPECT_TRUE(lands(window, "um ")) << test_window_text(window);
    EXPECT_EQ(clipboard_elsewhere(), "copiado depois");

    ASSERT_TRUE(copy_elsewhere("antes do ditado", "UTF8_STRING"));
    {
        const PasteTurn turn = take_paste_turn();
        save_clipboard_ahead(turn);
        ASSERT_TRUE(paste_in_turn(turn, "dois"));
    }
    EXPECT_TRUE(lands(window, "um dois")) << test_window_text(window);
    EXPECT_EQ(clipboard_elsewhere(), "antes do ditado");
}

// ---- The tray's paste of the last text -------------------------------------------------

TEST_F(PasteTest, TrayWorkerWaitsForTheRunningPasteThenPastes) {
    const TestWindow window = open_entry();
    PasteTurn held = take_paste_turn();
    std::thread worker([] { paste_pending_worker("da bandeja"); });
    // While another paste runs, the worker must not touch the clipboard.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(test_window_text(window), "");
    held.unlock();
    worker.join();
    logging::flush_log();
    EXPECT_TRUE(lands(window, "da bandeja")) << test_window_text(window) << "\n" << read_file(log_file());
}

TEST_F(PasteTest, TrayWorkerLogsAFailedPaste) {
    const TestWindow window = open_entry();
    {
        const WithoutKeyV no_v(display_.get());
        paste_pending_worker("falha");
    }
    EXPECT_EQ(test_window_text(window), "");
    logging::flush_log();
    const std::vector<LogRecord> records = read_log(log_file());
    const std::optional<size_t> at =
        find_record(records, "paste_pending falhou: Key click error: you tried to simulate invalid input: (");
    ASSERT_TRUE(at) << read_file(log_file());
    EXPECT_EQ(records[*at].level, "ERROR");
    EXPECT_EQ(records[*at].target, "murmo_lib::commands");
}

}  // namespace
}  // namespace murmo::test
