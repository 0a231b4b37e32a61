// The display-free parts of the focus code: how a window title is cut for
// the log, how AT-SPI's facts about the focused element (through the Linux
// layer's mapping) become an answer, and which running processes count as
// browsers.
#include "win_hook/focus.h"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/atspi_roles.h"
#include "unit/scoped_env.h"

// The environment passed on to spawned processes. It has to be declared outside the namespace;
// inside, it would name a different variable, murmo::environ.
extern char** environ;

namespace murmo {
namespace {

namespace fs = std::filesystem;

// ---- titles ------------------------------------------------------------------------

const std::string kReplacement = "\xEF\xBF\xBD";   // U+FFFD
const std::string kGrinning = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Counts pieces, not bytes: repeat("é", 127) is 254 bytes long but 127 UTF-16 units.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct TitleCase {
    std::string name;
    std::string raw;
    std::string logged;
};

// The limit is 127 UTF-16 units. 125 letters and the two-unit emoji make exactly 127, so only the
// b after them is cut. 126 letters and the emoji would make 128, so the whole emoji goes and 126
// units remain: the result may be shorter than the limit but never holds half a character.
TEST(TitleForLog, CutsToUtf16UnitsOnCharacterBoundariesAndReplacesInvalidBytes) {
    // A sequence cut short but valid so far becomes one replacement; where the second byte already
    // rules the sequence out, each byte gets its own, hence three for an encoded surrogate.
    // Replacement happens before the units are counted, so 200 bad bytes give 127 replacements.
    const std::vector<TitleCase> cases = {
        {"empty", "", ""},
        {"plain", "Documento — Editor ✓", "Documento — Editor ✓"},
        {"exactly the limit", repeat("a", 127), repeat("a", 127)},
        {"one over the limit", repeat("a", 128), repeat("a", 127)},
        // Two-byte characters are one unit each: the cut counts units, not bytes.
        {"accented", repeat("é", 130), repeat("é", 127)},
        {"astral fits in the last two units", repeat("a", 125) + kGrinning + "b",
         repeat("a", 125) + kGrinning},
        {"astral never split", repeat("a", 126) + kGrinning, repeat("a", 126)},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + kReplacement + "b"},
        {"truncated sequence is one replacement", "a\xE2\x82", "a" + kReplacement},
        {"truncated sequence before ASCII", "\xE2\x82z", kReplacement + "z"},
        {"overlong form", "\xC0\xAF", kReplacement + kReplacement},
        {"encoded surrogate", "\xED\xA0\x80", repeat(kReplacement, 3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(kReplacement, 4)},
        {"replacements count as units", repeat("\xFF", 200), repeat(kReplacement, 127)},
    };
    for (const TitleCase& c : cases) {
        EXPECT_EQ(title_for_log(c.raw), c.logged) << c.name;
    }
}

TEST(DescribeWindow, NullWindowIsNull) {
    EXPECT_EQ(describe_window(0), "null");
}

// ---- the focused element --------------------------------------------------------------

uint64_t states(std::initializer_list<AtspiStateType> list) {
    uint64_t bits = 0;
    for (const AtspiStateType state : list) {
        // The state's number is its bit position. The 1 must be 64 bits wide, because some states,
        // READ_ONLY among them, lie above bit 31.
        bits |= uint64_t{1} << static_cast<unsigned>(state);
    }
    return bits;
}

// in_browser stands apart from the facts because it describes the process that owns the element,
// not the element itself.
struct ElementCase {
    std::string name;
    AccessibleFacts facts;
    bool in_browser = false;
    TextFieldOutcome outcome;
};

// Builds the facts through the Linux layer's own mapping, so the table tests that as well. For
// state_bits, 0 and nullopt differ: 0 means the states were read and none is set, nullopt that
// they could not be read. A label with 0 is a No, while static text with nullopt is a Yes.
AccessibleFacts facts(uint32_t role, std::optional<uint64_t> state_bits, bool editable_text = false,
                      bool text = false, bool value = false) {
    return accessible_facts_of(role, state_bits, editable_text, text, value);
}

TEST(TextFieldOutcome, FollowsRoleThenStatesThenInterfaces) {
    using O = TextFieldOutcome;
    // Neither EDITABLE nor READ_ONLY is set here, so an answer for an element with these states
    // shows what its role and interfaces give on their own.
    const uint64_t focused = states({ATSPI_STATE_FOCUSED, ATSPI_STATE_FOCUSABLE});
    const uint64_t editable = states({ATSPI_STATE_FOCUSED, ATSPI_STATE_FOCUSABLE, ATSPI_STATE_EDITABLE});
    // Also combined with editable in some cases, where READ_ONLY must win over EDITABLE.
    const uint64_t read_only = states({ATSPI_STATE_FOCUSED, ATSPI_STATE_READ_ONLY});
    // Where the role fixes no answer, text alone is enough, as in a terminal. If the editing
    // interface is there too, EDITABLE must be set: the paragraph with both interfaces but without
    // that state is a No. A value without text, as in a slider, is a No. An unknown role such as
    // 5000 goes the same way and is a Yes because it offers text. DOCUMENT_WEB depends on
    // in_browser: No inside a browser, Yes outside.
    const std::vector<ElementCase> cases = {
        // What GTK reports for an entry, a read-only text view and a button.
        {"editable entry", facts(ATSPI_ROLE_TEXT, editable, true, true), false, O::Yes},
        {"read-only text view", facts(ATSPI_ROLE_TEXT, focused, true, true), false, O::No},
        {"button", facts(ATSPI_ROLE_PUSH_BUTTON, focused), false, O::No},
        {"entry role editable", facts(ATSPI_ROLE_ENTRY, editable, true, true), false, O::Yes},
        {"entry marked read-only", facts(ATSPI_ROLE_ENTRY, editable | read_only, true, true), false, O::No},
        {"password field", facts(ATSPI_ROLE_PASSWORD_TEXT, editable), false, O::Yes},
        {"spin button", facts(ATSPI_ROLE_SPIN_BUTTON, editable, true, true, true), false, O::Yes},
        {"text whose states are unreadable", facts(ATSPI_ROLE_TEXT, std::nullopt), false, O::Yes},
        {"combo box", facts(ATSPI_ROLE_COMBO_BOX, focused), false, O::Yes},
        {"frame", facts(ATSPI_ROLE_FRAME, 0), false, O::Yes},
        {"dialog", facts(ATSPI_ROLE_DIALOG, 0), false, O::Yes},
        // Fixed "no" even when they carry text.
        {"link with text", facts(ATSPI_ROLE_LINK, focused, false, true), false, O::No},
        {"list item", facts(ATSPI_ROLE_LIST_ITEM, focused, false, true), false, O::No},
        {"menu item", facts(ATSPI_ROLE_MENU_ITEM, focused), false, O::No},
        {"check box", facts(ATSPI_ROLE_CHECK_BOX, focused), false, O::No},
        {"page tab", facts(ATSPI_ROLE_PAGE_TAB, focused), false, O::No},
        {"panel", facts(ATSPI_ROLE_PANEL, focused, false, true), false, O::No},
        {"filler", facts(ATSPI_ROLE_FILLER, focused), false, O::No},
        {"focusable label", facts(ATSPI_ROLE_LABEL, focused, false, true), false, O::Yes},
        {"label that cannot take the focus", facts(ATSPI_ROLE_LABEL, 0, false, true), false, O::No},
        {"static text, states unreadable", facts(ATSPI_ROLE_STATIC, std::nullopt), false, O::Yes},
        {"page area of a browser", facts(ATSPI_ROLE_DOCUMENT_WEB, focused, false, true), true, O::No},
        {"document frame of a browser", facts(ATSPI_ROLE_DOCUMENT_FRAME, focused), true, O::No},
        {"word processor's document", facts(ATSPI_ROLE_DOCUMENT_TEXT, focused, true, true), false, O::Yes},
        {"web document outside a browser", facts(ATSPI_ROLE_DOCUMENT_WEB, focused), false, O::Yes},
        // Roles without a fixed answer.
        {"terminal offering text", facts(ATSPI_ROLE_TERMINAL, focused, false, true), false, O::Yes},
        {"editable paragraph", facts(ATSPI_ROLE_PARAGRAPH, editable), false, O::Yes},
        {"editing interface but not editable", facts(ATSPI_ROLE_PARAGRAPH, focused, true, true), false,
         O::No},
        {"read-only value with text", facts(ATSPI_ROLE_TABLE_CELL, read_only, false, true, true), false,
         O::No},
        {"editable but read-only", facts(ATSPI_ROLE_TABLE_CELL, editable | read_only, true, true), false,
         O::No},
        {"slider", facts(ATSPI_ROLE_SLIDER, focused, false, false, true), false, O::No},
        {"nothing to go by", facts(ATSPI_ROLE_TABLE, focused), false, O::No},
        {"role unknown to us", facts(5000, focused, false, true), false, O::Yes},
    };
    for (const ElementCase& c : cases) {
        EXPECT_EQ(text_field_outcome(c.facts, c.in_browser), c.outcome) << c.name;
    }
}

TEST(TextFieldOutcome, LogsThreeDistinctWords) {
    EXPECT_EQ(outcome_text(TextFieldOutcome::Yes), "sim");
    EXPECT_EQ(outcome_text(TextFieldOutcome::No), "não");
    // No row of the table above gives NoAnswer; only its word is tested here.
    EXPECT_EQ(outcome_text(TextFieldOutcome::NoAnswer), "sem resposta");
}

// ---- browsers -------------------------------------------------------------------------

// A copy of sleep running under another name, stopped at the end.
class NamedProcess {
  public:
    // The process gets its name from the file it runs, so sleep is copied under the wanted name
    // and started from there. The folder must outlive the object.
    NamedProcess(const fs::path& folder, const std::string& name) : image_(folder / name) {
        fs::copy_file("/bin/sleep", image_);
        fs::permissions(image_, fs::perms::owner_all);
        const std::string path = image_.string();
        // Should stop() never run, the child still ends by itself after 30 s.
        std::string seconds = "30";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
        // posix_spawn returns once the new image runs, so /proc shows it.
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
            // After a failed spawn the content of pid_ is unspecified. 0 marks that there is no
            // process; stop() and the tests' ASSERT_NE rely on it.
            pid_ = 0;
        }
    }
    // A copy would kill and wait for the same pid a second time, when it might already belong to
    // another process.
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;
    ~NamedProcess() { stop(); }

    void stop() {
        // The check matters beyond saving work: kill with pid 0 would signal the test's own
        // process group.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Without the wait the killed child would stay a zombie and keep its pid and its entry
            // in /proc.
            waitpid(pid_, nullptr, 0);
        }
        // Makes a second call harmless, as when the destructor runs after an explicit stop().
        pid_ = 0;
    }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    const fs::path& image() const { return image_; }

  private:
    fs::path image_;
    pid_t pid_ = 0;
};

TEST(IsBrowserProcess, MatchesTheExecutableNameAsAPlainSuffix) {
    const testing::TempDir folder;
    // Only the end of the name counts, and case does not: xchrome and CHROMIUM match, while
    // chrome-sandbox and firefox.sh carry a browser's name at the front and do not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"firefox-esr", true}, {"chromium", true},    {"CHROMIUM", true},        {"google-chrome", true},
        {"xchrome", true},     {"vivaldi-bin", true}, {"msedge", true},          {"brave-browser", true},
        {"opera", true},       {"firefox.sh", false}, {"chrome-sandbox", false}, {"sleep", false},
    };
    for (const auto& [name, browser] : cases) {
        NamedProcess process(folder.path, name);
        ASSERT_NE(process.pid(), 0U) << name;
        EXPECT_EQ(is_browser_process(process.pid()), browser) << name;
    }
}

TEST(IsBrowserProcess, StillABrowserAfterItsExecutableWasReplaced) {
    const testing::TempDir folder;
    NamedProcess process(folder.path, "firefox");
    ASSERT_NE(process.pid(), 0U);
    // The process runs on without its file, but Linux then appends " (deleted)" to the target of
    // /proc/<pid>/exe. A suffix test on that raw text would no longer match firefox.
    fs::remove(process.image());
    EXPECT_TRUE(is_browser_process(process.pid()));
}

TEST(IsBrowserProcess, ProcessesThatCannotBeReadAreNotBrowsers) {
    EXPECT_FALSE(is_browser_process(0));
    EXPECT_FALSE(is_browser_process(static_cast<uint32_t>(getpid())));
    const testing::TempDir folder;
    NamedProcess process(folder.path, "chrome");
    // Read before stop(), which sets the pid to 0 and would turn the last check into a repeat of
    // the first. The name ends in chrome, a Yes while the process runs, so the No can only come
    // from its being gone.
    const uint32_t gone = process.pid();
    process.stop();
    EXPECT_FALSE(is_browser_process(gone));
}

}  // namespace
}  // namespace murmo
