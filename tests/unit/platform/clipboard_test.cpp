// The clipboard layer against a real X server of its own (a private Xvfb),
// with real other clients on the other side: xclip, and a bare Xlib client
// for what xclip cannot show (INCR announcements, MULTIPLE, an owner that
// never answers, an owner that went away).
#include "platform/clipboard.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/png_codec.h"
#include "unit/scoped_env.h"

// After gtest: Xlib's macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Handed to posix_spawnp, so a child sees the DISPLAY that is set at the moment it is started.
extern char** environ;

namespace murmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mixes a character that Latin-1 has (á) with three it lacks (—, … and ✓), so one text exercises
// both sides of the STRING conversion.
constexpr std::string_view kUtf8Text = "Olá — mundo… ✓";
// Larger than one X request (256 KiB here) and than xclip's own piece size
// (about 1 MiB on Xvfb), so both sides send it in INCR steps.
constexpr std::size_t kLargeTextBytes = std::size_t{3} * 1024 * 1024 + 17;
// Bounds three waits: for the X server to report its number, for xclip to take the clipboard and
// for the test's clipboard manager to be ready.
constexpr auto kStartTimeout = 5s;

// ---- A private X server -----------------------------------------------------------

// Started once per test process and stopped with it (the server gets
// SIGTERM when this process dies, however it dies).
const std::string& private_display() {
    // The lambda runs on the first call and its result is kept, failures included: after an empty
    // string, later tests fail in SetUp at once instead of trying to start the server again.
    static const std::string display = [] {
        int fds[2];
        if (::pipe(fds) != 0) {
            return std::string();
        }
        // Taken before the fork so that the child can compare. If the parent died before the
        // child's prctl call, no death signal would follow; getppid() then differs from this value
        // and the child exits by itself.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) {
                ::_exit(1);
            }
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
            // The server picks a free display number and writes it to this descriptor once it
            // accepts clients. The descriptor survives the exec because pipe() sets no
            // close-on-exec flag. With -noreset the server keeps its state when its last client
            // disconnects, which happens here between one short-lived client and the next.
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
                     "640x480x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // With the parent's copy of the write end closed, a child that exits without writing (127
        // if Xvfb is not installed) ends the pipe. The read then returns 0 and the loop stops
        // without waiting for the timeout.
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        // Reads byte by byte up to the newline, with the timeout applying to each byte rather than
        // to the whole number.
        while (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count())) > 0 &&
               ::read(fds[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        ::close(fds[0]);
        // The bytes "99\n" become ":99"; no digits at all means that the start failed.
        return number.empty() ? std::string() : ":" + number;
    }();
    return display;
}

// ---- Other processes ----------------------------------------------------------------

struct Run {
    // Stays -1 when the program could not be started or was ended by a signal.
    int exit_code = -1;
    std::string output;
};

// A file that cannot be opened reads as an empty string. Binary mode and the explicit iterators
// keep NUL bytes, which PNG data contains.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller owns the file and has to remove it: run() does so for both of its files, XclipOwner
// in its destructor. mkstemp writes the final name into `pattern`, which is why that is a mutable
// string.
fs::path temp_file(std::string_view content) {
    std::string pattern = (fs::temp_directory_path() / "murmo-clip-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    std::string_view rest = content;
    // One write may take only part of the content, so the loop goes on with what is left.
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written <= 0) {
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
    return pattern;
}

// Starts a program found through PATH with its input and output tied to files and its messages
// discarded. Returns the process id, which the caller has to wait for, or -1 if the start failed.
pid_t spawn(const std::vector<std::string>& command, const fs::path& input, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The pointers refer to the strings inside `command`, so they stay valid for the call. The
    // cast only satisfies posix_spawnp's signature.
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Failure is reported by the return value, and `pid` is then not to be relied on, hence the
    // reset.
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end and collects what it printed. Because output goes to a file and not a
// pipe, it is fine to wait first and read afterwards: a child that prints megabytes cannot block
// on a full pipe.
Run run(const std::vector<std::string>& command, std::string_view input = {}) {
    const fs::path in = temp_file(input);
    const fs::path out = temp_file("");
    Run result;
    const pid_t pid = spawn(command, in, out);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    result.output = read_all(out);
    fs::remove(in);
    fs::remove(out);
    return result;
}

// What xclip prints for one target; without a target, xclip chooses by itself. The exit code is
// dropped, so a refused target shows up as missing output.
std::string xclip_out(std::string_view target = {}) {
    std::vector<std::string> command = {"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) {
        command.insert(command.end(), {"-t", std::string(target)});
    }
    return run(command).output;
}

// The form expected under STRING, computed by GLib as an independent reference. kUtf8Text gives
// "Olá ? mundo? ?", with á as the single byte 0xE1. The input has to be valid UTF-8.
std::string latin1_of(std::string_view utf8) {
    gsize written = 0;
    gchar* converted = g_convert_with_fallback(utf8.data(), static_cast<gssize>(utf8.size()), "ISO-8859-1",
                                               "UTF-8", "?", nullptr, &written, nullptr);
    std::string latin1(converted, written);
    g_free(converted);
    return latin1;
}

// The same text on every call, which the fetch counting test relies on when it builds it twice.
// The line numbers make pieces that arrive lost, repeated or out of order visible in a comparison.
std::string large_text() {
    std::string text;
    for (int line = 0; text.size() < kLargeTextBytes; ++line) {
        text += "linha " + std::to_string(line) + ": ação, pão, ✓ — fim\n";
    }
    // The cut at 3145745 bytes can fall inside "ã" (C3 A3) or "—" (three bytes). The loop below
    // drops continuation bytes and then the lead byte, so the text ends in an ASCII character and
    // is a little shorter than kLargeTextBytes at times.
    text.resize(kLargeTextBytes);
    // Cut on a character boundary.
    while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(text.back()) >= 0xC0) {
        text.pop_back();
    }
    return text;
}

// ---- Pictures --------------------------------------------------------------------

ClipboardImage gradient(uint32_t width, uint32_t height) {
    // Each channel follows a formula of its own, so swapped channels, rows or columns change the
    // bytes. At 64 × 48, pixel (1, 1) is red 255 / 64 = 3, green 255 / 48 = 5, blue 2 and alpha
    // 65.
    ClipboardImage image{width, height, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            image.rgba.push_back(static_cast<uint8_t>(x * 255 / width));
            image.rgba.push_back(static_cast<uint8_t>(y * 255 / height));
            image.rgba.push_back(static_cast<uint8_t>((x + y) % 256));
            // Alpha runs from 64 to 255 and varies over the picture, so a codec that lost it would
            // be noticed.
            image.rgba.push_back(static_cast<uint8_t>(64 + (x * y) % 192));  // translucent
        }
    }
    return image;
}

// An independent encoder and decoder for the other side of the exchange.
std::string png_of(const ClipboardImage& image, bool with_alpha) {
    // Without alpha the pixbuf has three channels, and the copy below takes the first three bytes
    // of each RGBA pixel: alpha is dropped, not blended into the colors.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, with_alpha ? TRUE : FALSE, 8,
                                       static_cast<int>(image.width), static_cast<int>(image.height));
    // Rows in a pixbuf may be padded, so a row's start comes from the stride, while `image.rgba`
    // is packed without gaps.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            std::memcpy(pixels + y * stride + x * channels, &image.rgba[(y * image.width + x) * 4], channels);
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, "png", nullptr, nullptr, nullptr);
    // The length is passed along because PNG data contains NUL bytes.
    std::string png(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}

// Decodes PNG and no other format, and returns RGBA without row padding, or nothing if the loader
// reports an error when closed.
std::optional<ClipboardImage> decoded(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // Closing tells the loader that no more data follows and completes the picture, so it has to
    // come before the pixbuf is fetched.
    if (!gdk_pixbuf_loader_close(loader, nullptr)) {
        g_object_unref(loader);
        return std::nullopt;
    }
    // Gives a four-channel copy whatever the source had: existing alpha is kept, and a picture
    // without it becomes opaque. The copy needs its own unref, while the original belongs to the
    // loader.
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(gdk_pixbuf_loader_get_pixbuf(loader), FALSE, 0, 0, 0);
    ClipboardImage image{static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                         static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf)),
                         {}};
    for (uint32_t y = 0; y < image.height; ++y) {
        const guint8* row = gdk_pixbuf_read_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
        // Takes width × 4 bytes and leaves out any padding after them, so that the result compares
        // byte for byte with gradient().
        image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
    }
    g_object_unref(pixbuf);
    g_object_unref(loader);
    return image;
}

// No tolerance is needed, as PNG is lossless.
bool same_image(const ClipboardImage& a, const ClipboardImage& b) {
    return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

// ---- A bare X client ---------------------------------------------------------------

struct Client {
    // Null if the server could not be reached; the other methods expect an open connection.
    Display* display = nullptr;
    // Never mapped. It serves as the requestor of conversions, as the holder of their properties
    // and as a selection owner.
    Window window = 0;

    Client() {
        // A null name means the DISPLAY of this moment, so a Client has to be created after SetUp
        // has set it.
        display = XOpenDisplay(nullptr);
        if (display != nullptr) {
            window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
            XSelectInput(display, window, PropertyChangeMask);
        }
    }
    // A copy would close the same connection twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        // Closing the connection also destroys the window and gives up the selections it owned.
        // The test of a clipboard without owner depends on that, and so does the end of the test's
        // clipboard manager.
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }

    // Creates the atom if the name is new (the 0 is only_if_exists). Atoms belong to the server,
    // so values from different clients can be compared.
    Atom atom(const char* name) const { return XInternAtom(display, name, 0); }
    // 0 when nobody owns the clipboard.
    Window clipboard_owner() const { return XGetSelectionOwner(display, atom("CLIPBOARD")); }

    // Returns the first event of the given type and throws away the others it meets on the way, so
    // an event passed over by one wait is not there for a later one.
    std::optional<XEvent> wait_for(int type, std::chrono::milliseconds timeout = 2000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // XNextEvent blocks on an empty queue, which would defeat the deadline; it is called
            // only while events are pending.
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == type) {
                    return event;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    // The answer to a conversion: the property's type and 8-bit data, or
    // none when refused or unanswered.
    struct Answer {
        // 0 when the property does not exist.
        Atom type = 0;
        std::string bytes;
        // Filled instead of `bytes` for properties of format 32. Xlib hands those items out as
        // long, which is 64 bits wide on 64-bit Linux.
        std::vector<long> longs;
    };
    // Asks the clipboard's owner for one target and waits for its answer. For MULTIPLE, `property`
    // also carries the request, so the caller has to fill it beforehand. Content sent in pieces is
    // not collected: the result is then the INCR announcement itself.
    std::optional<Answer> convert(const char* target, const char* property = "MURMO_TEST") {
        XConvertSelection(display, atom("CLIPBOARD"), atom(target), atom(property), window, CurrentTime);
        XFlush(display);
        const auto notify = wait_for(SelectionNotify);
        // An owner refuses a conversion by naming property 0 (None) in its answer.
        if (!notify || notify->xselection.property == 0) {
            return std::nullopt;
        }
        return property_of(atom(property));
    }

    // Reads up to 2^24 units of four bytes (64 MiB), enough for the whole property in one call.
    // The property is not deleted: deleting an INCR announcement would be the signal for the owner
    // to send the first piece.
    Answer property_of(Atom property) {
        Answer answer;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, property, 0, 1L << 24, 0, AnyPropertyType, &answer.type, &format,
                           &count, &remaining, &data);
        if (data != nullptr) {
            if (format == 8) {
                // `count` is in items of the property's format, which for format 8 are bytes.
                answer.bytes.assign(reinterpret_cast<const char*>(data), count);
            } else if (format == 32) {
                answer.longs.assign(reinterpret_cast<const long*>(data),
                                    reinterpret_cast<const long*>(data) + count);
            }
            XFree(data);
        }
        return answer;
    }
};

// xclip owning the clipboard in the foreground until it loses it.
class XclipOwner {
  public:
    // Starts xclip and returns when the clipboard's owner has changed, or after the timeout. The
    // -quiet option keeps xclip from moving to the background, so `pid_` is the process that holds
    // the clipboard and the destructor can end it.
    XclipOwner(std::string_view content, std::string_view target) {
        input_ = temp_file(content);
        Client watcher;
        // Noted before the start, because the change from this window is what shows that xclip has
        // taken over, whoever owned the clipboard earlier.
        const Window before = watcher.clipboard_owner();
        pid_ = spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", "-t", std::string(target)}, input_,
                     "/dev/null");
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (watcher.clipboard_owner() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // False after a timeout; a constructor cannot use ASSERT_*, so the tests assert owns()
        // themselves.
        owns_ = watcher.clipboard_owner() != before;
    }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;
    ~XclipOwner() {
        // An xclip that has already ended after losing the clipboard is still waiting to be
        // reaped. Its process id cannot have been reused, so the signal does no harm, and waitpid
        // collects it either way.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(input_);
    }
    bool owns() const { return owns_; }

  private:
    pid_t pid_ = -1;
    fs::path input_;
    bool owns_ = false;
};

class Clipboard : public ::testing::Test {
  protected:
    // Points this process and the programs it starts at the private server, so the tests leave the
    // clipboard of the user's session alone. If an assertion fails here, gtest does not run the
    // test body.
    void SetUp() override {
        ASSERT_FALSE(private_display().empty()) << "Xvfb did not start";
        ASSERT_EQ(::setenv("DISPLAY", private_display().c_str(), 1), 0);
    }
};

// ---- Text ----------------------------------------------------------------------------

TEST_F(Clipboard, TextGoesToAnotherClientInEveryTextForm) {
    ASSERT_TRUE(clipboard_write_text(kUtf8Text).ok());
    EXPECT_EQ(xclip_out(), kUtf8Text);
    EXPECT_EQ(xclip_out("UTF8_STRING"), kUtf8Text);
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), kUtf8Text);
    EXPECT_EQ(xclip_out("TEXT"), kUtf8Text);
    // STRING is Latin-1: what it cannot hold becomes "?".
    EXPECT_EQ(xclip_out("STRING"), latin1_of(kUtf8Text));
    // xclip prints the target list as one atom name per line.
    const std::string targets = xclip_out("TARGETS");
    for (const char* target :
         {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"}) {
        EXPECT_NE(targets.find(target), std::string::npos) << target << " missing from:\n" << targets;
    }
    EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;

    // Our own content, read back while we hold it.
    const Result<std::string> own = clipboard_read_text();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(*own, kUtf8Text);
    // With text on the clipboard, a picture read has to fail rather than return something empty.
    EXPECT_FALSE(clipboard_read_image().ok());
}

TEST_F(Clipboard, TextComesFromAnotherClientAndOwnershipPassesToIt) {
    // Makes us the owner first, so that xclip's take-over also tests how we lose the clipboard.
    ASSERT_TRUE(clipboard_write_text("nosso").ok());
    XclipOwner xclip("de fora ✓", "UTF8_STRING");
    ASSERT_TRUE(xclip.owns());
    const Result<std::string> text = clipboard_read_text();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "de fora ✓");
    EXPECT_EQ(xclip_out(), "de fora ✓");

    // And back again.
    ASSERT_TRUE(clipboard_write_text("nosso de novo").ok());
    EXPECT_EQ(xclip_out(), "nosso de novo");
}

TEST_F(Clipboard, TextOfferedOnlyAsLatinOneStringIsConverted) {
    // é and è are the single bytes E9 and E8 here, but two bytes each in the expected text, so
    // passing the bytes through unchanged would fail.
    XclipOwner xclip("caf\xe9 cr\xe8me", "STRING");
    ASSERT_TRUE(xclip.owns());
    const Result<std::string> text = clipboard_read_text();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "café crème");
}

TEST_F(Clipboard, TextThatIsNotUtf8IsRefusedButComesBackByteForByte) {
    // FF and FE occur nowhere in UTF-8, and the final C3 announces a second byte that does not
    // follow.
    const std::string broken = "\xff\xfe quebrado \xc3";
    {
        XclipOwner xclip(broken, "UTF8_STRING");
        ASSERT_TRUE(xclip.owns());
        const Result<std::string> text = clipboard_read_text();
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), kClipboardTextNotConvertible);

        const Result<ClipboardRawText> raw = clipboard_read_raw_text();
        ASSERT_TRUE(raw.ok()) << raw.error();
        EXPECT_EQ(raw->target, "UTF8_STRING");
        EXPECT_EQ(raw->type, "UTF8_STRING");
        EXPECT_EQ(raw->bytes, broken);
        // Written while xclip still runs, so the content passes to us directly; after this scope
        // xclip is gone and the checks below can only be served from our memory.
        ASSERT_TRUE(clipboard_write_raw_text(*raw).ok());
    }
    // Offered again under its own target only, unchanged.
    EXPECT_EQ(xclip_out("UTF8_STRING"), broken);
    const std::string targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    // "STRING\n" is also the tail of "UTF8_STRING\n", five characters in. In
    // "TARGETS\nUTF8_STRING\n" the two are found at 13 and 8, which matches; a separate STRING
    // line ahead of it would be found earlier and break the equality.
    EXPECT_EQ(targets.find("STRING\n"), targets.find("UTF8_STRING\n") + 5) << "no Latin-1 form:\n" << targets;
    // Read back from our own memory as another program would read it.
    EXPECT_EQ(clipboard_read_text().error(), kClipboardTextNotConvertible);
    const Result<ClipboardRawText> own = clipboard_read_raw_text();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(own->bytes, broken);
}

TEST_F(Clipboard, LargeTextTravelsInPiecesBothWays) {
    const std::string text = large_text();
    ASSERT_TRUE(clipboard_write_text(text).ok());
    {
        // Announced as INCR rather than sent in one request.
        Client client;
        // The client leaves after the announcement without fetching a piece. The xclip run below
        // must get the complete text despite this abandoned transfer.
        const auto answer = client.convert("UTF8_STRING");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, client.atom("INCR"));
        ASSERT_EQ(answer->longs.size(), 1U);
        // ICCCM asks for no more than a lower bound in an INCR announcement; this expects the
        // exact size.
        EXPECT_EQ(static_cast<std::size_t>(answer->longs[0]), text.size());
    }
    const std::string fetched = xclip_out();
    EXPECT_EQ(fetched.size(), text.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of text on a failure.
    EXPECT_TRUE(fetched == text) << "the text arrived changed";

    // The extra "!" tells this content from the text we wrote ourselves, so a read answered from
    // our own memory would not pass.
    XclipOwner xclip(text + "!", "UTF8_STRING");
    ASSERT_TRUE(xclip.owns());
    const Result<std::string> read = clipboard_read_text();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->size(), text.size() + 1);
    EXPECT_TRUE(*read == text + "!") << "the text arrived changed";
}

// ---- Pictures --------------------------------------------------------------------------

TEST_F(Clipboard, PictureGoesToAnotherClientAsPng) {
    const ClipboardImage image = gradient(64, 48);
    ASSERT_TRUE(clipboard_write_image(image).ok());
    const std::string targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    // Writing a picture replaces the clipboard's content, so no text form may remain on offer.
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;

    const auto fetched = decoded(xclip_out("image/png"));
    ASSERT_TRUE(fetched) << "not a PNG";
    EXPECT_TRUE(same_image(*fetched, image));

    const Result<ClipboardImage> own = clipboard_read_image();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_TRUE(same_image(*own, image));
    const Result<std::string> text = clipboard_read_text();
    ASSERT_FALSE(text.ok());
    // An owner that answers but has no text gives this error, not the one for an owner that stays
    // silent.
    EXPECT_EQ(text.error(), kClipboardContentNotAvailable);
}

TEST_F(Clipboard, PictureComesFromAnotherClient) {
    const ClipboardImage image = gradient(300, 200);
    {
        XclipOwner xclip(png_of(image, true), "image/png");
        ASSERT_TRUE(xclip.owns());
        const Result<ClipboardImage> read = clipboard_read_image();
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_TRUE(same_image(*read, image));
        // No text: xclip answers every target with its one content, and PNG
        // bytes, which come as a picture's type, are no text of any kind.
        EXPECT_FALSE(clipboard_read_text().ok());
        EXPECT_FALSE(clipboard_read_raw_text().ok());
    }
    {
        // Without an alpha channel the picture comes back opaque.
        XclipOwner xclip(png_of(image, false), "image/png");
        ASSERT_TRUE(xclip.owns());
        const Result<ClipboardImage> read = clipboard_read_image();
        ASSERT_TRUE(read.ok()) << read.error();
        ClipboardImage opaque = image;
        // Alpha is the last of the four bytes of a pixel, at 3, 7, 11 and so on.
        for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) {
            opaque.rgba[i] = 0xFF;
        }
        EXPECT_TRUE(same_image(*read, opaque));
    }
    {
        XclipOwner xclip("not a png", "image/png");
        ASSERT_TRUE(xclip.owns());
        const Result<ClipboardImage> read = clipboard_read_image();
        ASSERT_FALSE(read.ok());
        // Checks the prefix alone, because the rest may hold the decoder's own words.
        EXPECT_TRUE(read.error().starts_with(kClipboardUnknownErrorPrefix)) << read.error();
    }
}

TEST_F(Clipboard, LargePictureTravelsInPiecesBothWays) {
    // Noise does not compress: its PNG is far larger than one request.
    ClipboardImage image = gradient(800, 600);
    // A fixed seed gives the same noise on every run. The step wraps modulo 2^32, and the byte is
    // taken from bits 16 to 23 because the lowest bits of such a generator repeat after a few
    // steps. The picture holds 800 × 600 × 4 = 1920000 bytes.
    uint32_t seed = 12345;
    for (uint8_t& byte : image.rgba) {
        seed = seed * 1103515245 + 12345;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    ASSERT_TRUE(clipboard_write_image(image).ok());
    const auto fetched = decoded(xclip_out("image/png"));
    ASSERT_TRUE(fetched);
    EXPECT_TRUE(same_image(*fetched, image));

    XclipOwner xclip(png_of(image, true), "image/png");
    ASSERT_TRUE(xclip.owns());
    const Result<ClipboardImage> read = clipboard_read_image();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(same_image(*read, image));
}

// PNG's chunk checksum (CRC-32, reflected, polynomial 0xEDB88320).
uint32_t png_crc(std::string_view bytes) {
    // Starts with all bits set and is inverted at the end, as the PNG checksum requires; the usual
    // check input "123456789" gives 0xCBF43926.
    uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes) {
        // The cast keeps a byte such as 0x89 from being sign-extended into the upper bits where
        // char is signed.
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1U) != 0 ? 0xEDB88320U : 0U);
        }
    }
    return ~crc;
}

// A PNG whose header claims `width` × `height`, with a valid header chunk
// and nothing decodable after it.
std::string png_claiming(uint32_t width, uint32_t height) {
    // Collects the chunk's type and its 13 data bytes, 17 in all. That is the range the checksum
    // covers; the length field in front is not part of it.
    std::string header("IHDR", 4);
    for (const uint32_t value : {width, height}) {
        // PNG stores numbers with the highest byte first: 8193 (0x2001) becomes 00 00 20 01.
        for (int shift = 24; shift >= 0; shift -= 8) {
            header.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    }
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
    const uint32_t crc = png_crc(header);
    // The eight-byte signature and the chunk length 13. The explicit 12 is needed because the
    // literal contains NUL bytes, at which the string would otherwise end.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
    png += header;
    for (int shift = 24; shift >= 0; shift -= 8) {
        png.push_back(static_cast<char>((crc >> shift) & 0xFF));
    }
    // The zeros form no valid chunk. The file has 12 + 17 + 4 + 1000 = 1033 bytes, whatever size
    // its header claims.
    return png + std::string(1000, '\0');
}

// A small file can stand for a picture of gigabytes: its header decides
// before any pixel is decoded.
TEST_F(Clipboard, PictureIsRefusedByItsHeaderBeforeDecoding) {
    struct Case {
        uint32_t width;
        uint32_t height;
        std::string_view error;
    };
    // At 8192 × 8192 the size is still accepted and the failure comes from decoding; one column
    // more is refused for its size. 100000 × 100000 pixels do not fit in 32 bits, and 0xFFFFFFFF
    // would be -1 as a signed 32-bit number, yet both have to count as too large. A width of 0
    // counts as undecodable instead.
    const std::vector<Case> cases = {
        {100000, 100000, "The clipboard's picture is too large"},
        {8193, 8192, "The clipboard's picture is too large"},
        {0xFFFFFFFFU, 2, "The clipboard's picture is too large"},
        {0, 10, "The clipboard's PNG picture could not be decoded"},
        {8192, 8192, "The clipboard's PNG picture could not be decoded"},  // allowed, but no pixels follow
    };
    for (const Case& c : cases) {
        const Result<ClipboardImage> image = decode_png(png_claiming(c.width, c.height));
        ASSERT_FALSE(image.ok()) << c.width << " × " << c.height;
        // The decoder may add its own words after ours.
        EXPECT_TRUE(
            image.error().starts_with(std::string(kClipboardUnknownErrorPrefix) + std::string(c.error)))
            << c.width << " × " << c.height << ": " << image.error();
    }
    // Four bytes, shorter than the PNG signature itself.
    EXPECT_FALSE(decode_png("\x89PNG").ok());

    // The same refusal on the way through the clipboard, not just in decode_png().
    XclipOwner xclip(png_claiming(60000, 60000), "image/png");
    ASSERT_TRUE(xclip.owns());
    const Result<ClipboardImage> read = clipboard_read_image();
    ASSERT_FALSE(read.ok());
    // The complete text is compared here: the header settles the matter, so no decoder has added
    // words.
    EXPECT_EQ(read.error(),
              std::string(kClipboardUnknownErrorPrefix) + "The clipboard's picture is too large");
}

TEST_F(Clipboard, MalformedPicturesAreNotWritten) {
    // 2 × 2 pixels need 16 bytes, so this buffer is one byte short. The empty picture below has a
    // matching buffer but no pixels.
    EXPECT_FALSE(clipboard_write_image(ClipboardImage{2, 2, std::vector<uint8_t>(15)}).ok());
    EXPECT_FALSE(clipboard_write_image(ClipboardImage{0, 0, {}}).ok());
}

// ---- Owners that do not answer, or are gone -------------------------------------------

TEST_F(Clipboard, AnOwnerThatNeverAnswersMeansHeldByAnotherParty) {
    Client silent;
    // Nothing reads events on this connection during the reads below, so the requests for its
    // content stay unanswered.
    XSetSelectionOwner(silent.display, silent.atom("CLIPBOARD"), silent.window, CurrentTime);
    // Waits until the server has processed the take-over; otherwise the request could still sit in
    // Xlib's buffer when the read starts.
    XSync(silent.display, 0);
    ASSERT_EQ(silent.clipboard_owner(), silent.window);

    const Result<std::string> text = clipboard_read_text();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), kClipboardHeldByAnotherParty);
    const Result<ClipboardImage> image = clipboard_read_image();
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), kClipboardHeldByAnotherParty);

    // Writing takes the clipboard from it all the same.
    ASSERT_TRUE(clipboard_write_text("nosso").ok());
    EXPECT_EQ(xclip_out(), "nosso");
}

TEST_F(Clipboard, AClipboardWithoutOwnerHoldsNothing) {
    {
        Client gone;
        // Takes the clipboard from whatever owner an earlier test left. The end of the scope
        // closes the connection, after which the server records no owner.
        XSetSelectionOwner(gone.display, gone.atom("CLIPBOARD"), gone.window, CurrentTime);
        XSync(gone.display, 0);
    }
    Client watcher;
    ASSERT_EQ(watcher.clipboard_owner(), 0U);
    const Result<std::string> text = clipboard_read_text();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), kClipboardContentNotAvailable);
}

TEST_F(Clipboard, WithoutADisplayReadsFailWithATextOfTheirOwn) {
    // No server is expected at this number. The reads have to fail even when earlier tests in this
    // process have reached the private server.
    const testing::ScopedEnv no_display("DISPLAY", ":9999");
    const Result<std::string> text = clipboard_read_text();
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with(kClipboardUnknownErrorPrefix)) << text.error();
    const Result<ClipboardImage> image = clipboard_read_image();
    ASSERT_FALSE(image.ok());
    EXPECT_TRUE(image.error().starts_with(kClipboardUnknownErrorPrefix)) << image.error();
}

// A writer that gave up waiting must not take the clipboard later, over
// what the user copied meanwhile.
TEST_F(Clipboard, AWriteThatTimedOutNeverTakesTheClipboardLater) {
    ASSERT_TRUE(clipboard_write_text("antes").ok());  // the owner thread is up
    XclipOwner xclip("do usuário", "UTF8_STRING");
    ASSERT_TRUE(xclip.owns());
    Client grabber;
    // While the server serves only the grabber, the owner thread cannot
    // learn a server time, so the write runs out of time.
    XGrabServer(grabber.display);
    XSync(grabber.display, 0);
    // While the grab lasts, requests from other connections wait, so starting xclip or opening a
    // second Client at this point would hang. The XSync above makes sure that the grab is in force
    // before the write begins.
    const Result<void> written = clipboard_write_text("atrasado");
    XUngrabServer(grabber.display);
    XSync(grabber.display, 0);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().starts_with(kClipboardUnknownErrorPrefix)) << written.error();

    // The owner thread now gets its time stamp: it must let it pass.
    const Window owner = grabber.clipboard_owner();
    // A late take-over would come from another thread after the write has returned, so a single
    // check is not enough; the owner is watched for half a second.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(grabber.clipboard_owner(), owner) << "the abandoned write took the clipboard";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(xclip_out(), "do usuário");
    // The next write is not held up by the abandoned one.
    ASSERT_TRUE(clipboard_write_text("depois").ok());
    EXPECT_EQ(xclip_out(), "depois");
}

// ---- Handing over to a clipboard manager ---------------------------------------------------

// A clipboard manager as the freedesktop convention describes it, on a
// thread of its own: it owns CLIPBOARD_MANAGER and, asked for SAVE_TARGETS,
// fetches each listed target from the clipboard's owner and answers.
class TestClipboardManager {
  public:
    // Returns once the manager owns its selection, so that a hand-over right after construction
    // finds it. The predicate covers a notification that arrives before the wait begins. The
    // thread is started in the body, when the other members already exist.
    explicit TestClipboardManager(bool answers) : answers_(answers) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kStartTimeout, [&] { return ready_; });
    }
    TestClipboardManager(const TestClipboardManager&) = delete;
    TestClipboardManager& operator=(const TestClipboardManager&) = delete;
    // The loop in run() checks `stop_` between events. Joining also waits for its Client to close,
    // which gives up CLIPBOARD_MANAGER, so later tests start without a manager.
    ~TestClipboardManager() {
        stop_ = true;
        thread_.join();
    }

    // Target name → bytes, as fetched.
    std::map<std::string, std::string> saved() {
        // Returns a copy, because the manager's thread may go on adding entries.
        std::lock_guard lock(mutex_);
        return saved_;
    }

  private:
    void run() {
        // Created, used and closed on this thread, so the connection is not shared between
        // threads.
        Client client;
        XSetSelectionOwner(client.display, client.atom("CLIPBOARD_MANAGER"), client.window, CurrentTime);
        // The server has to know the owner before `ready_` is announced, or a hand-over could
        // still find no manager.
        XSync(client.display, 0);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        while (!stop_) {
            // Polls instead of blocking in XNextEvent, which would not notice `stop_`.
            if (XPending(client.display) == 0) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            XEvent event;
            XNextEvent(client.display, &event);
            if (event.type == SelectionRequest &&
                event.xselectionrequest.target == client.atom("SAVE_TARGETS")) {
                save(client, event.xselectionrequest);
            }
        }
    }

    // Runs the manager's side of a hand-over: reads the list of targets from the requestor's
    // window, converts them one after another and then reports completion. Content sent by INCR
    // would be stored without its bytes, so this suits short texts.
    void save(Client& client, const XSelectionRequestEvent& request) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(client.display, request.requestor, request.property, 0, 1024, 0, XA_ATOM, &type,
                           &format, &count, &remaining, &data);
        std::vector<Atom> targets;
        if (data != nullptr) {
            // Items of format 32 arrive as unsigned long, which is what Atom is, so the data can
            // be copied directly.
            targets.assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + count);
            XFree(data);
        }
        for (const Atom target : targets) {
            char* name = XGetAtomName(client.display, target);
            const std::string target_name = name != nullptr ? name : "";
            XFree(name);
            // A target that is refused or times out leaves no entry, which lets the tests tell
            // missing targets from empty ones.
            if (const auto answer = client.convert(target_name.c_str())) {
                std::lock_guard lock(mutex_);
                saved_[target_name] = answer->bytes;
            }
        }
        // The silent variant fetches everything but reports nothing, so the other side has to run
        // into its timeout.
        if (!answers_) {
            return;
        }
        // Repeats the request's fields so that the requestor can recognize its answer; a property
        // other than 0 means success.
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = request.property;
        reply.xselection.time = request.time;
        // With an empty event mask the event goes to the client that created the requestor window.
        XSendEvent(client.display, request.requestor, 0, NoEventMask, &reply);
        XFlush(client.display);
    }

    const bool answers_;
    // Set by the destructor and read by the thread without the lock, hence atomic.
    std::atomic<bool> stop_{false};
    // Guards `ready_` and `saved_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::map<std::string, std::string> saved_;
    std::thread thread_;
};

TEST_F(Clipboard, HandsItsContentOverToAClipboardManager) {
    ASSERT_TRUE(clipboard_write_text(kUtf8Text).ok());
    TestClipboardManager manager(true);
    // The manager replies after its last fetch, so once this returns true the saved map is
    // complete.
    EXPECT_TRUE(clipboard_hand_over_to_manager(2000ms));
    const std::map<std::string, std::string> saved = manager.saved();
    EXPECT_EQ(saved.count("UTF8_STRING"), 1U);
    if (saved.count("UTF8_STRING") == 1) {
        EXPECT_EQ(saved.at("UTF8_STRING"), kUtf8Text);
    }
    for (const char* target : {"STRING", "TEXT", "text/plain;charset=utf-8"}) {
        EXPECT_EQ(saved.count(target), 1U) << target;
    }
}

TEST_F(Clipboard, HandOverWaitsNoLongerThanItsTimeOut) {
    ASSERT_TRUE(clipboard_write_text("sem resposta").ok());
    TestClipboardManager silent(false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(clipboard_hand_over_to_manager(300ms));
    // A loose bound, so a slow machine does not fail the test, but a wait without end would be
    // caught.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5000ms);
}

TEST_F(Clipboard, NothingIsHandedOverWithoutAManagerOrWithoutOurContent) {
    ASSERT_TRUE(clipboard_write_text("nosso").ok());
    // The manager of an earlier test cannot interfere, since its destructor has waited for its
    // connection to close.
    EXPECT_FALSE(clipboard_hand_over_to_manager(2000ms)) << "no manager runs";
    TestClipboardManager manager(true);
    XclipOwner xclip("de outro", "UTF8_STRING");
    ASSERT_TRUE(xclip.owns());
    EXPECT_FALSE(clipboard_hand_over_to_manager(2000ms)) << "the clipboard is not ours";
    // Goes beyond the false result: the manager has not fetched anything either.
    EXPECT_TRUE(manager.saved().empty());
}

// ---- Serving ------------------------------------------------------------------------------

TEST_F(Clipboard, CountsFetchesOfTheDataButNotOfTheTargetList) {
    ASSERT_TRUE(clipboard_write_text("contado").ok());
    const uint64_t before = clipboard_fetch_count();
    EXPECT_NE(xclip_out("TARGETS"), "");
    // Has to wait the full 200 ms, as a counted fetch might be reported with a delay.
    EXPECT_FALSE(wait_for_clipboard_fetch(before, 200ms));
    EXPECT_EQ(xclip_out(), "contado");
    // xclip can be finished before our side has counted the fetch, so the exact comparison below
    // has to come after this wait.
    EXPECT_TRUE(wait_for_clipboard_fetch(before, 2000ms));
    EXPECT_EQ(clipboard_fetch_count(), before + 1);

    // A transfer in pieces counts once, when its last piece has gone out.
    ASSERT_TRUE(clipboard_write_text(large_text()).ok());
    // Read after the write, so the difference covers just the one fetch that follows.
    const uint64_t before_large = clipboard_fetch_count();
    EXPECT_EQ(xclip_out().size(), large_text().size());
    EXPECT_TRUE(wait_for_clipboard_fetch(before_large, 2000ms));
    EXPECT_EQ(clipboard_fetch_count(), before_large + 1);
}

TEST_F(Clipboard, AnswersMultipleTargetsInOneRequest) {
    ASSERT_TRUE(clipboard_write_text(kUtf8Text).ok());
    Client client;
    // Pairs of a target and the property that receives its data. They are long because Xlib
    // expects format 32 data in that type, whatever its width.
    const std::vector<long> pairs = {
        static_cast<long>(client.atom("UTF8_STRING")), static_cast<long>(client.atom("MURMO_ONE")),
        static_cast<long>(client.atom("image/png")), static_cast<long>(client.atom("MURMO_TWO"))};
    XChangeProperty(client.display, client.window, client.atom("MURMO_PAIRS"), client.atom("ATOM_PAIR"), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    // MURMO_PAIRS carries the request and comes back as the answer, with the property of a refused
    // pair replaced by 0.
    const auto answer = client.convert("MULTIPLE", "MURMO_PAIRS");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->longs.size(), 4U);
    EXPECT_EQ(answer->longs[1], static_cast<long>(client.atom("MURMO_ONE")));
    EXPECT_EQ(answer->longs[3], 0L) << "the picture pair was not refused";
    // The data itself is not in the answer; it sits in the property named by the first pair.
    EXPECT_EQ(client.property_of(client.atom("MURMO_ONE")).bytes, kUtf8Text);
}

}  // namespace
}  // namespace murmo
