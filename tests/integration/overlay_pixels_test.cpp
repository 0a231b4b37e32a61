// What the user sees of the overlay: the screen's pixels as the compositor
// shows them on the test desktop, read from the root window, over a patterned
// desktop picture behind every window. Whatever the overlay stops drawing
// (the busy orb after a dictation, the hover menu once closed, the rescue
// popup once gone, the racket's path during a game, the game's bar and hint
// after Escape) must leave the desktop showing again.
//
// With MURMO_TEST_SCREENSHOTS naming a folder, every picture compared is
// saved there as PNG; a failed comparison saves its picture in any case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/harness.h"
#include "integration/overlay_page.h"
#include "platform/linux/png_codec.h"

// After gtest and the harness.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "integration/xlib.h"

namespace murmo::test {
namespace {

// ---- The screen's pixels -----------------------------------------------------------

struct ScreenImage {
    Rect area;
    std::vector<uint8_t> rgba;  // straight RGBA, row by row

    const uint8_t* at(int x, int y) const {
        return &rgba[(static_cast<size_t>(y - area.y) * area.width + (x - area.x)) * 4];
    }
};

// The root window's pixels: the desktop as the compositor painted it.
ScreenImage capture_screen(Display* display, const Rect& area) {
    ScreenImage image{area, std::vector<uint8_t>(static_cast<size_t>(area.width) * area.height * 4, 255)};
    XImage* pixels =
        XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                  static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (pixels == nullptr) {
        ADD_FAILURE() << "the screen cannot be read at " << describe(area);
        return image;
    }
    // A 24-bit TrueColor screen: one byte a channel, in the visual's masks.
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(pixels, x, y);
            uint8_t* out = &image.rgba[(static_cast<size_t>(y) * area.width + x) * 4];
            out[0] = static_cast<uint8_t>((pixel & pixels->red_mask) >> 16);
            out[1] = static_cast<uint8_t>((pixel & pixels->green_mask) >> 8);
            out[2] = static_cast<uint8_t>(pixel & pixels->blue_mask);
        }
    }
    XDestroyImage(pixels);
    return image;
}

fs::path save_png(const ScreenImage& image, const fs::path& folder, const std::string& name) {
    const fs::path file = folder / (name + ".png");
    const Result<std::string> png = encode_png(ClipboardImage{
        static_cast<uint32_t>(image.area.width), static_cast<uint32_t>(image.area.height), image.rgba});
    if (png) {
        write_file(file, *png);
    }
    return file;
}

// ---- The desktop behind ------------------------------------------------------------

// A desktop picture of small colour gradients, tiled over the whole
// monitor: a window of the desktop type, which the window manager keeps
// under every other window. Anything the overlay leaves behind changes it.
class DesktopPicture {
  public:
    static constexpr int kTile = 48;

    // Its colour at (x, y) of the screen, as 0xRRGGBB.
    static unsigned long colour_at(int x, int y) {
        const unsigned long column = static_cast<unsigned long>(x % kTile);
        const unsigned long row = static_cast<unsigned long>(y % kTile);
        return ((60 + 3 * column) << 16) | ((90 + 2 * row) << 8) | (220 - column - row);
    }

    explicit DesktopPicture(Display* display) : display_(display) {
        const Window root = DefaultRootWindow(display);
        const int screen = DefaultScreen(display);
        pixmap_ =
            XCreatePixmap(display, root, kTile, kTile, static_cast<unsigned>(DefaultDepth(display, screen)));
        const GC gc = XCreateGC(display, pixmap_, 0, nullptr);
        for (int y = 0; y < kTile; ++y) {
            for (int x = 0; x < kTile; ++x) {
                XSetForeground(display, gc, colour_at(x, y));
                XDrawPoint(display, pixmap_, gc, x, y);
            }
        }
        XFreeGC(display, gc);
        XSetWindowAttributes attributes{};
        attributes.background_pixmap = pixmap_;
        window_ = XCreateWindow(display, root, 0, 0, kDesktopWidth, kDesktopHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixmap, &attributes);
        const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", 0);
        const Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", 0);
        XChangeProperty(display, window_, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&desktop), 1);
        XMapWindow(display, window_);
        XSync(display, 0);
    }
    ~DesktopPicture() {
        XDestroyWindow(display_, window_);
        XFreePixmap(display_, pixmap_);
        XSync(display_, 0);
    }
    DesktopPicture(const DesktopPicture&) = delete;
    DesktopPicture& operator=(const DesktopPicture&) = delete;

    Window window() const { return window_; }

  private:
    Display* display_;
    Pixmap pixmap_ = 0;
    Window window_ = 0;
};

// ---- Comparing with the desktop ------------------------------------------------------

// A channel further from the desktop's than this counts as drawn on: where
// the overlay is transparent the compositor shows the desktop exactly.
constexpr int kChannelTolerance = 4;
// The idle orb, glow included, lies within this distance of the square's
// centre; what differs further out is something the overlay left behind.
constexpr double kIdleOrbReach = 36;
// The idle orb is drawn at 28 % opacity: every pixel of it keeps most of the
// desktop's light. One that thickened with each repaint does not.
constexpr double kIdleOrbSeeThrough = 0.6;
// The overlay has drawn its last frame once the screen stays unchanged this
// long: its transitions last at most 0.4 s, and a frame can take a few
// hundred milliseconds on a loaded machine.
constexpr Millis kSteadyFor{600};
constexpr Millis kSettleTimeout{6000};

bool differs(const uint8_t* seen, const uint8_t* desktop) {
    for (int channel = 0; channel < 3; ++channel) {
        if (std::abs(seen[channel] - desktop[channel]) > kChannelTolerance) return true;
    }
    return false;
}

struct Difference {
    int outside = 0;  // pixels drawn on where nothing should be
    int inside = 0;   // pixels drawn on where something may be
};

// The pixels of `seen` that differ from `desktop` (a capture of the same or a
// larger area), counted apart inside and outside `allowed`.
Difference compare(const ScreenImage& seen, const ScreenImage& desktop,
                   const std::function<bool(int, int)>& allowed) {
    Difference difference;
    for (int y = seen.area.y; y < seen.area.y + seen.area.height; ++y) {
        for (int x = seen.area.x; x < seen.area.x + seen.area.width; ++x) {
            if (!differs(seen.at(x, y), desktop.at(x, y))) continue;
            ++(allowed(x, y) ? difference.inside : difference.outside);
        }
    }
    return difference;
}

// Whether the whole monitor shows the desktop picture, looked at on a grid.
bool shows_the_picture(const ScreenImage& screen) {
    constexpr int kGridStep = 37;
    for (int y = 0; y < kDesktopHeight; y += kGridStep) {
        for (int x = 0; x < kDesktopWidth; x += kGridStep) {
            const unsigned long colour = DesktopPicture::colour_at(x, y);
            const uint8_t expected[3] = {static_cast<uint8_t>(colour >> 16),
                                         static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)};
            if (differs(screen.at(x, y), expected)) return false;
        }
    }
    return true;
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// ---- The overlay over the desktop picture ---------------------------------------------

const std::vector<std::string> kEvents = {"paste:done", "paste:error", "overlay:idle"};
// The menu's buttons grow to this side as the menu opens.
constexpr double kMenuButtonSide = 42;

class OverlayPixels : public SpokenDictationTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SpokenDictationTest::SetUp());
        picture_.emplace(display());
        ASSERT_TRUE(wait_until([&] { return is_viewable(display(), picture_->window()); }));
        // The desktop alone, before the program draws anything on it.
        ASSERT_TRUE(wait_until([&] {
            desktop_ = capture_screen(display(), kWholeDesktop);
            return shows_the_picture(desktop_);
        })) << "the desktop picture did not show";
        const char* folder = std::getenv("MURMO_TEST_SCREENSHOTS");
        folder_ = folder != nullptr && *folder != '\0' ? fs::path(folder) : fs::temp_directory_path();
        keep_all_ = folder != nullptr && *folder != '\0';
        save("desktop", capture_screen(display(), kIdleOrb));
    }

    // Started, with the runner's main window minimized: only the overlay
    // stands between the user and the desktop picture.
    void start() {
        ASSERT_NO_FATAL_FAILURE(SpokenDictationTest::start(kEvents));
        ASSERT_EQ(runner_.call("plugin:window|minimize", {{"label", "main"}}).value("ok", false), true);
        const auto main = wait_for_window(display(), runner_.process->pid, kMainTitle);
        ASSERT_TRUE(main);
        ASSERT_TRUE(wait_until([&] { return !is_viewable(display(), *main); }));
    }

    // No window but the overlay lies over `area`: what differs there from the
    // desktop picture is the overlay's.
    void expect_only_the_overlay_over(const Rect& area) {
        std::vector<XWindow> windows = windows_of(display(), runner_.process->pid);
        if (target_.process != nullptr) windows.push_back(target_.window);
        for (const XWindow window : windows) {
            if (window == overlay_ || !is_viewable(display(), window)) continue;
            const Rect client = client_rect(display(), window);
            const FrameExtents frame = frame_extents(display(), window);
            const Rect outer{client.x - static_cast<int>(frame.left), client.y - static_cast<int>(frame.top),
                             client.width + static_cast<int>(frame.left + frame.right),
                             client.height + static_cast<int>(frame.top + frame.bottom)};
            EXPECT_FALSE(overlaps(outer, area)) << window_title(display(), window) << " at "
                                                << describe(outer) << " covers " << describe(area);
        }
    }

    // Once the orb square has stopped changing: it shows the desktop
    // everywhere but around the idle orb, and the orb, see-through, is
    // there. A failure saves the picture, named after `moment`.
    void expect_only_the_idle_orb(const std::string& moment) {
        EXPECT_TRUE(wait_until([&] { return shows(display(), overlay_, kIdleOrb); }))
            << moment << ": " << describe(client_rect(display(), overlay_));
        expect_only_the_overlay_over(kIdleOrb);
        const double centre_x = kIdleOrb.x + kOrbSide / 2.0;
        const double centre_y = kIdleOrb.y + kOrbSide / 2.0;
        const auto near_the_orb = [&](int x, int y) {
            return std::hypot(x + 0.5 - centre_x, y + 0.5 - centre_y) <= kIdleOrbReach;
        };
        ScreenImage seen;
        const bool steady = wait_for_steady(kIdleOrb, seen);
        const Difference difference = compare(seen, desktop_, near_the_orb);
        const double see_through = least_light_kept(seen);
        const bool clean =
            steady && difference.outside == 0 && difference.inside > 0 && see_through >= kIdleOrbSeeThrough;
        const fs::path file = save(moment, seen, !clean);
        EXPECT_TRUE(steady) << moment << ": the orb square kept changing; picture: " << file;
        EXPECT_EQ(difference.outside, 0) << moment << ": " << difference.outside
                                         << " pixels of the orb square away from the orb differ from "
                                         << "the desktop behind it; picture: " << file;
        EXPECT_GT(difference.inside, 0) << moment << ": no idle orb; picture: " << file;
        EXPECT_GE(see_through, kIdleOrbSeeThrough)
            << moment << ": the idle orb hides the desktop behind it; picture: " << file;
    }

    // Captures `area` until two captures kSteadyFor apart are the same; the
    // last one in `seen`. False when it was still changing at the timeout.
    bool wait_for_steady(const Rect& area, ScreenImage& seen) const {
        const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
        seen = capture_screen(display(), area);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kSteadyFor);
            ScreenImage next = capture_screen(display(), area);
            const bool same = next.rgba == seen.rgba;
            seen = std::move(next);
            if (same) return true;
        }
        return false;
    }

    // The least share of the desktop's light any pixel of `seen` keeps.
    double least_light_kept(const ScreenImage& seen) const {
        double least = 1;
        for (int y = seen.area.y; y < seen.area.y + seen.area.height; ++y) {
            for (int x = seen.area.x; x < seen.area.x + seen.area.width; ++x) {
                const uint8_t* pixel = seen.at(x, y);
                const uint8_t* behind = desktop_.at(x, y);
                const int light = pixel[0] + pixel[1] + pixel[2];
                const int desktop_light = behind[0] + behind[1] + behind[2];
                if (desktop_light > 0) least = std::min(least, static_cast<double>(light) / desktop_light);
            }
        }
        return least;
    }

    // How many pixels of `seen` differ from the desktop.
    int drawn_on(const ScreenImage& seen) const {
        return compare(seen, desktop_, [](int, int) { return false; }).outside;
    }

    fs::path save(const std::string& name, const ScreenImage& image, bool failed = false) {
        if (!keep_all_ && !failed) return {};
        return save_png(
            image, folder_,
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("-") + name);
    }

    std::optional<DesktopPicture> picture_;
    ScreenImage desktop_;
    fs::path folder_;
    bool keep_all_ = false;
};

TEST_F(OverlayPixels, DictationAndClosedHoverMenuLeaveOnlyTheIdleOrb) {
    start();
    start_target("entry", true);
    expect_only_the_idle_orb("started");

    const size_t idle_before = seen("overlay:idle");
    dictate();
    ASSERT_TRUE(wait_for_event(*runner_.process, "overlay:idle", idle_before + 1, kDictationTimeout))
        << read_file(home_.log_path());
    EXPECT_EQ(seen("paste:done"), 1u);
    expect_only_the_idle_orb("after-dictation");

    // The menu opened with the pointer and closed by leaving it.
    move_pointer(display(), kIdleOrb.x + kOrbSide / 2, kIdleOrb.y + kOrbSide / 2);
    ASSERT_TRUE(wait_until([&] { return has_class(overlay_element(runner_, ".wrap"), "menu-open"); }));
    // Open in full: the last button has grown to its size.
    ASSERT_TRUE(wait_until([&] {
        const auto last = overlay_element(runner_, "#rb-racket");
        return last && (*last)["box"]["width"].get<double>() >= kMenuButtonSide - 0.5;
    }));
    if (keep_all_) {
        ScreenImage open;
        wait_for_steady(kIdleOrb, open);
        save("menu-open", open);
    }
    move_pointer(display(), 100, 100);
    ASSERT_TRUE(wait_until([&] { return !has_class(overlay_element(runner_, ".wrap"), "menu-open"); }));
    expect_only_the_idle_orb("after-menu");
}

TEST_F(OverlayPixels, RescuePopupLeavesOnlyTheIdleOrbOnceGone) {
    start();
    ASSERT_NO_FATAL_FAILURE(dictate_into_a_button());
    save("popup", capture_screen(display(), kPopup));
    // Left alone, it goes after a few seconds.
    expect_only_the_idle_orb("after-popup");
}

// The layer's band where the racket passes at kRacketRow, and the racket's
// way through it and on to where it rests.
constexpr int kRacketRow = 400;
const Rect kRacketBand{40, 330, 640, 160};
constexpr int kSweepFrom = 300;
constexpr int kSweepTo = 1300;
constexpr int kSweepStep = 12;
constexpr Millis kSweepPause{12};
// The racket's picture and shadow lie within this distance of the pointer
// (67 px left of it to 29 px right, 24 px above to 50 px below, and 10 px of
// shadow).
constexpr int kRacketReach = 80;
constexpr Millis kGameStarting{1500};
// The racket's picture and shadow change some 6,000 pixels of the desktop.
constexpr int kLeastRacketPixels = 1500;

class OverlayPixelsInGame : public OverlayPixels {
  protected:
    // Waits until the racket shows in `area`; the last capture in `seen`.
    bool wait_for_racket(const Rect& area, ScreenImage& seen) const {
        return wait_until(
            [&] {
                seen = capture_screen(display(), area);
                return drawn_on(seen) > kLeastRacketPixels;
            },
            kSettleTimeout);
    }
};

TEST_F(OverlayPixelsInGame, TennisLeavesNoTrailBehindTheRacketAndEscapeOnlyTheIdleOrb) {
    start();
    expect_only_the_overlay_over(kRacketBand);

    ASSERT_EQ(runner_.call("test_tray_menu", {{"id", "play"}}).value("ok", false), true);
    ASSERT_TRUE(wait_until([&] { return shows(display(), overlay_, kWholeDesktop); }))
        << describe(client_rect(display(), overlay_));
    ASSERT_TRUE(wait_until([&] { return has_class(overlay_element(runner_, "body"), "racket-mode"); }));
    std::this_thread::sleep_for(kGameStarting);

    // The racket in the band, then swept across it and on, as a player
    // swings it, until the layer shows it where it rests.
    move_pointer(display(), kSweepFrom, kRacketRow);
    ScreenImage passing;
    EXPECT_TRUE(wait_for_racket(kRacketBand, passing))
        << "no racket in the band; picture: " << save("racket-passing", passing, true);
    save("racket-passing", passing);
    for (int x = kSweepFrom; x <= kSweepTo; x += kSweepStep) {
        move_pointer(display(), x, kRacketRow);
        std::this_thread::sleep_for(kSweepPause);
    }
    const Rect resting{kSweepTo - kRacketReach * 2, kRacketRow - kRacketReach, kRacketReach * 3,
                       kRacketReach * 2};
    ASSERT_FALSE(overlaps(resting, kRacketBand));
    ScreenImage rest;
    EXPECT_TRUE(wait_for_racket(resting, rest))
        << "no racket where it rests; picture: " << save("racket-resting", rest, true);

    // The band it left shows the desktop again.
    ScreenImage band;
    int left_behind = 0;
    const bool clear = wait_until(
        [&] {
            band = capture_screen(display(), kRacketBand);
            left_behind = drawn_on(band);
            return left_behind == 0;
        },
        kSettleTimeout);
    const fs::path file = save("racket-path", band, !clear);
    EXPECT_EQ(left_behind, 0) << left_behind << " pixels of the racket's path still differ from the desktop "
                              << "behind it; picture: " << file;
    save("game", capture_screen(display(), kWholeDesktop));

    send_key(display(), "Escape", true);
    send_key(display(), "Escape", false);
    expect_only_the_idle_orb("after-game");
}

}  // namespace
}  // namespace murmo::test
