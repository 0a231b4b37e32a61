// The clipboard over the X11 CLIPBOARD selection.
//
// What we put on the clipboard is served by an owner thread with a display
// connection and a window of its own: it answers other programs' requests
// (TARGETS, TIMESTAMP, MULTIPLE and the data targets), sends large data in
// INCR steps, and keeps doing so until another program takes the selection.
// Reads open a short-lived connection on the caller's thread and ask the
// selection's owner for the data, following INCR transfers too; when the
// owner is our own thread the answer comes from memory.
//
// On the way out of the process the owner thread hands what it serves to a
// clipboard manager, if one runs, so that the clipboard outlives us.

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/threads.h"
#include "base/utf8.h"
#include "platform/clipboard.h"
#include "platform/linux/png_codec.h"

// Last: Xlib's macros (None, Bool, Status…) would clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/linux/x11_errors.h"

namespace murmo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a writer waits for the owner thread to take the selection. Taking
// it needs a round trip to the server for a timestamp, which a loaded
// machine can stretch well past a second.
constexpr milliseconds kOwnershipTimeout{5000};
// A time stamp asked for and not come back after this long is asked for
// again: on a loaded machine the owner was seen to wait out the whole
// ownership time-out for one that never came.
constexpr milliseconds kStampRetry{250};
// An outgoing INCR transfer whose requestor stops reading is dropped.
constexpr milliseconds kIncrSendIdleTimeout{5000};
// Reads refuse data larger than this.
constexpr std::size_t kMaxReadBytes = std::size_t{256} * 1024 * 1024;
// Room for a ChangeProperty request's own fields within the largest request.
constexpr std::size_t kRequestHeaderBytes = 100;
constexpr int kFormat8 = 8;
constexpr int kFormat32 = 32;

constexpr const char* kDisplayNotOpened = "Could not open the X display";
constexpr const char* kOwnerNotAnswering = "The clipboard owner did not answer";
constexpr const char* kOwnerNotStarted = "Could not start the clipboard owner";
constexpr const char* kReadTooLarge = "The clipboard content is too large";
constexpr const char* kReadFailed = "The clipboard content could not be read";

Error unknown_error(std::string_view detail) {
    return Error{std::string(kClipboardUnknownErrorPrefix) + std::string(detail)};
}
Error held_by_another_party() {
    return Error{std::string(kClipboardHeldByAnotherParty)};
}
Error content_not_available() {
    return Error{std::string(kClipboardContentNotAvailable)};
}

// ---- atoms -------------------------------------------------------------------

struct Atoms {
    Atom clipboard = 0;
    Atom targets = 0;
    Atom multiple = 0;
    Atom timestamp = 0;
    Atom incr = 0;
    Atom atom_pair = 0;
    Atom utf8_string = 0;
    Atom text = 0;
    Atom compound_text = 0;
    Atom png = 0;
    Atom clipboard_manager = 0;
    Atom save_targets = 0;
    Atom transfer = 0;  // the property our reads receive data in
    Atom stamp = 0;     // the property the owner appends to, to learn the server time
    Atom saved = 0;     // the property that lists the targets a clipboard manager is to keep
};

Atoms intern_atoms(Display* display) {
    std::array<const char*, 15> names = {"CLIPBOARD",
                                         "TARGETS",
                                         "MULTIPLE",
                                         "TIMESTAMP",
                                         "INCR",
                                         "ATOM_PAIR",
                                         "UTF8_STRING",
                                         "TEXT",
                                         "COMPOUND_TEXT",
                                         "image/png",
                                         "CLIPBOARD_MANAGER",
                                         "SAVE_TARGETS",
                                         "MURMO_CLIPBOARD",
                                         "MURMO_CLIPBOARD_TIME",
                                         "MURMO_CLIPBOARD_SAVE"};
    std::array<Atom, 15> atoms{};
    XInternAtoms(display, const_cast<char**>(names.data()), static_cast<int>(names.size()), False,
                 atoms.data());
    Atoms result;
    result.clipboard = atoms[0];
    result.targets = atoms[1];
    result.multiple = atoms[2];
    result.timestamp = atoms[3];
    result.incr = atoms[4];
    result.atom_pair = atoms[5];
    result.utf8_string = atoms[6];
    result.text = atoms[7];
    result.compound_text = atoms[8];
    result.png = atoms[9];
    result.clipboard_manager = atoms[10];
    result.save_targets = atoms[11];
    result.transfer = atoms[12];
    result.stamp = atoms[13];
    result.saved = atoms[14];
    return result;
}

// ---- text encodings -------------------------------------------------------------

// Characters outside Latin-1 (and broken sequences) become "?".
std::string utf8_to_latin1(std::string_view utf8) {
    std::string latin1;
    latin1.reserve(utf8.size());
    const char* cursor = utf8.data();
    const char* end = utf8.data() + utf8.size();
    while (cursor < end) {
        const gunichar code = g_utf8_get_char_validated(cursor, end - cursor);
        if (code == static_cast<gunichar>(-1) || code == static_cast<gunichar>(-2)) {
            latin1.push_back('?');
            ++cursor;
            continue;
        }
        latin1.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
        cursor = g_utf8_next_char(cursor);
    }
    return latin1;
}

bool is_utf8(std::string_view text) {
    return g_utf8_validate_len(text.data(), text.size(), nullptr) != FALSE;
}

// X timestamps are 32-bit milliseconds that wrap around.
bool earlier(Time a, Time b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) < 0;
}

// ---- what we offer --------------------------------------------------------------

constexpr const char* kUtf8StringName = "UTF8_STRING";

// One target we answer: its name, the type its data goes out as, the data.
struct Offer {
    std::string target;
    std::string type;
    std::shared_ptr<const std::string> data;
};

struct Content {
    std::vector<Offer> offers;
    // For reading our own content back.
    std::optional<std::string> text;
    std::optional<ClipboardImage> image;
    std::optional<ClipboardRawText> raw_text;
};

// A writer's wait for the owner thread, guarded by the owner's mutex. A
// writer that gave up marks it abandoned: its content must then never take
// the clipboard later, over whatever the user has copied since.
struct WriteTicket {
    bool abandoned = false;
    std::optional<Result<void>> outcome;
};

struct OwnRequest {
    std::shared_ptr<const Content> content;
    std::shared_ptr<WriteTicket> ticket;
};

// A wait for a clipboard manager's answer, guarded by the owner's mutex.
struct HandOverTicket {
    std::optional<bool> outcome;
};

// ---- the owner: shared state --------------------------------------------------------

enum class OwnerStatus { NotStarted, Starting, Running, Failed };

struct Owner {
    std::mutex mutex;
    std::condition_variable changed;
    OwnerStatus status = OwnerStatus::NotStarted;
    Window window = 0;  // the owner thread's window, once running
    int wake_fd = -1;
    std::deque<OwnRequest> requests;
    std::deque<std::shared_ptr<HandOverTicket>> hand_overs;
    std::shared_ptr<const Content> current;  // what we serve; none when another program owns the selection
    uint64_t fetches = 0;
};

// Never destroyed: the owner thread runs until the process ends.
Owner& owner() {
    static auto* instance = new Owner;
    return *instance;
}

void wake_owner(const Owner& state) {
    const uint64_t one = 1;
    ssize_t written = 0;
    do {
        written = ::write(state.wake_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

void count_fetch() {
    Owner& state = owner();
    {
        std::lock_guard lock(state.mutex);
        ++state.fetches;
    }
    state.changed.notify_all();
}

// ---- the owner thread ------------------------------------------------------------

struct OutgoingTransfer {
    std::shared_ptr<const std::string> data;
    Atom type = 0;
    std::size_t offset = 0;
    Clock::time_point deadline;
};

enum class Served { Refused, Answered, DataSent, IncrStarted };

class OwnerLoop {
  public:
    OwnerLoop(Display* display, Window window, const Atoms& atoms)
        : display_(display), window_(window), atoms_(atoms) {
        const auto max_request_bytes = static_cast<std::size_t>(XMaxRequestSize(display)) * 4;
        chunk_bytes_ = max_request_bytes > 2 * kRequestHeaderBytes ? max_request_bytes - kRequestHeaderBytes
                                                                   : max_request_bytes / 2;
    }

    [[noreturn]] void run() {
        Owner& state = owner();
        for (;;) {
            take_requests(state);
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            drop_stalled_transfers();
            ask_again_if_unanswered();
            XFlush(display_);
            wait_for_work(state);
        }
    }

  private:
    // Each request first learns a real server time (an empty append to our
    // own property comes back as a PropertyNotify carrying it): taking a
    // selection with CurrentTime is against the conventions.
    void take_requests(Owner& state) {
        std::deque<OwnRequest> taken;
        std::deque<std::shared_ptr<HandOverTicket>> hand_overs;
        {
            std::lock_guard lock(state.mutex);
            taken.swap(state.requests);
            hand_overs.swap(state.hand_overs);
        }
        for (OwnRequest& request : taken) {
            ask_for_time();
            awaiting_time_.push_back(std::move(request));
        }
        for (std::shared_ptr<HandOverTicket>& ticket : hand_overs) {
            start_hand_over(std::move(ticket));
        }
    }

    void ask_for_time() {
        XChangeProperty(display_, window_, atoms_.stamp, XA_ATOM, kFormat32, PropModeAppend, nullptr, 0);
        time_asked_ = Clock::now();
    }

    // Every answer serves the oldest waiting request, so asking once more
    // for all of them is enough; a late first answer then serves the next.
    void ask_again_if_unanswered() {
        if (!awaiting_time_.empty() && Clock::now() - time_asked_ >= kStampRetry) {
            ask_for_time();
        }
    }

    void wait_for_work(const Owner& state) {
        int timeout_ms = -1;
        if (!transfers_.empty() || !awaiting_time_.empty()) {
            Clock::time_point nearest = Clock::time_point::max();
            for (const auto& [key, transfer] : transfers_) {
                nearest = std::min(nearest, transfer.deadline);
            }
            if (!awaiting_time_.empty()) {
                nearest = std::min(nearest, time_asked_ + kStampRetry);
            }
            const auto left = std::chrono::duration_cast<milliseconds>(nearest - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
        }
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0},
                                  pollfd{state.wake_fd, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            (void)!::read(state.wake_fd, &count, sizeof count);
        }
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case PropertyNotify:
                if (event.xproperty.window == window_ && event.xproperty.atom == atoms_.stamp) {
                    if (event.xproperty.state == PropertyNewValue) {
                        take_selection(event.xproperty.time);
                    }
                } else if (event.xproperty.state == PropertyDelete) {
                    continue_transfer(event.xproperty.window, event.xproperty.atom);
                }
                break;
            case SelectionRequest:
                answer(event.xselectionrequest);
                break;
            case SelectionClear:
                lose_selection(event.xselectionclear);
                break;
            case SelectionNotify:
                if (event.xselection.requestor == window_ &&
                    event.xselection.selection == atoms_.clipboard_manager) {
                    finish_hand_overs(event.xselection.property != None);
                }
                break;
            default:
                break;
        }
    }

    // The server time answers the oldest waiting request whose writer still
    // waits; one that gave up is dropped and never takes the selection.
    void take_selection(Time time) {
        Owner& state = owner();
        while (!awaiting_time_.empty()) {
            OwnRequest request = std::move(awaiting_time_.front());
            awaiting_time_.pop_front();
            std::unique_lock lock(state.mutex);
            if (request.ticket->abandoned) {
                continue;
            }
            // Held across the server round trip, so that the writer cannot
            // give up between our taking the selection and its answer.
            // The content we served until now is freed after the lock, with this scope.
            const std::shared_ptr<const Content> previous = state.current;
            const Time previous_since = owned_since_;
            state.current = request.content;
            owned_since_ = time;
            XSetSelectionOwner(display_, atoms_.clipboard, window_, time);
            const bool owned = XGetSelectionOwner(display_, atoms_.clipboard) == window_;
            if (!owned) {
                state.current = nullptr;
                owned_since_ = previous_since;
            }
            request.ticket->outcome = owned ? Result<void>{} : held_by_another_party();
            lock.unlock();
            state.changed.notify_all();
            return;
        }
    }

    // The freedesktop clipboard-manager convention: the owner converts
    // CLIPBOARD_MANAGER to SAVE_TARGETS, naming the targets to keep; the
    // manager fetches them from us as any requestor does (this loop keeps
    // serving meanwhile), answers with a SelectionNotify, and takes the
    // clipboard over once our window is gone.
    void start_hand_over(std::shared_ptr<HandOverTicket> ticket) {
        const std::shared_ptr<const Content> content = current_content();
        if (!content || XGetSelectionOwner(display_, atoms_.clipboard) != window_ ||
            XGetSelectionOwner(display_, atoms_.clipboard_manager) == None) {
            finish(*ticket, false);
            return;
        }
        std::vector<long> targets;
        for (const Offer& offer : content->offers) {
            targets.push_back(static_cast<long>(atom_named(offer.target)));
        }
        XChangeProperty(display_, window_, atoms_.saved, XA_ATOM, kFormat32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()),
                        static_cast<int>(targets.size()));
        XConvertSelection(display_, atoms_.clipboard_manager, atoms_.save_targets, atoms_.saved, window_,
                          owned_since_);
        hand_overs_.push_back(std::move(ticket));
    }

    void finish_hand_overs(bool saved) {
        for (const std::shared_ptr<HandOverTicket>& ticket : hand_overs_) {
            finish(*ticket, saved);
        }
        hand_overs_.clear();
    }

    static void finish(HandOverTicket& ticket, bool saved) {
        Owner& state = owner();
        {
            std::lock_guard lock(state.mutex);
            ticket.outcome = saved;
        }
        state.changed.notify_all();
    }

    void lose_selection(const XSelectionClearEvent& event) {
        if (event.selection != atoms_.clipboard || earlier(event.time, owned_since_)) {
            return;  // about an ownership we have since replaced
        }
        Owner& state = owner();
        std::lock_guard lock(state.mutex);
        state.current = nullptr;
    }

    std::shared_ptr<const Content> current_content() {
        Owner& state = owner();
        std::lock_guard lock(state.mutex);
        return state.current;
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display_;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.property = None;
        reply.time = request.time;

        // Clients of the oldest conventions name no property: the target then serves as one.
        const Atom property = request.property != None ? request.property : request.target;
        const std::shared_ptr<const Content> content = current_content();
        const bool ours = request.selection == atoms_.clipboard && request.owner == window_ && content &&
                          (request.time == CurrentTime || !earlier(request.time, owned_since_));
        bool data_sent = false;
        if (ours) {
            const Served served = request.target == atoms_.multiple
                                      ? serve_multiple(*content, request.requestor, property, data_sent)
                                      : serve(*content, request.requestor, request.target, property);
            if (served != Served::Refused) {
                reply.property = property;
            }
            data_sent = data_sent || served == Served::DataSent;
        }
        XEvent event{};
        event.xselection = reply;
        XSendEvent(display_, request.requestor, False, NoEventMask, &event);
        XFlush(display_);
        if (data_sent) {
            count_fetch();
        }
    }

    // Atoms are asked of the server once each.
    Atom atom_named(const std::string& name) {
        const auto known = atom_cache_.find(name);
        if (known != atom_cache_.end()) {
            return known->second;
        }
        const Atom atom = XInternAtom(display_, name.c_str(), False);
        atom_cache_.emplace(name, atom);
        return atom;
    }

    Served serve(const Content& content, Window requestor, Atom target, Atom property) {
        if (target == atoms_.targets) {
            std::vector<long> targets = {static_cast<long>(atoms_.targets),
                                         static_cast<long>(atoms_.timestamp),
                                         static_cast<long>(atoms_.multiple)};
            for (const Offer& offer : content.offers) {
                targets.push_back(static_cast<long>(atom_named(offer.target)));
            }
            XChangeProperty(display_, requestor, property, XA_ATOM, kFormat32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets.data()),
                            static_cast<int>(targets.size()));
            return Served::Answered;
        }
        if (target == atoms_.timestamp) {
            const long since = static_cast<long>(owned_since_);
            XChangeProperty(display_, requestor, property, XA_INTEGER, kFormat32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&since), 1);
            return Served::Answered;
        }
        const auto offer =
            std::find_if(content.offers.begin(), content.offers.end(),
                         [&](const Offer& candidate) { return atom_named(candidate.target) == target; });
        if (offer == content.offers.end()) {
            return Served::Refused;
        }
        const std::string& data = *offer->data;
        if (data.size() <= chunk_bytes_) {
            XChangeProperty(display_, requestor, property, atom_named(offer->type), kFormat8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
            return Served::DataSent;
        }
        // Too large for one request: announce the size and send it piece by
        // piece, each once the requestor has deleted the previous one.
        XSelectInput(display_, requestor, PropertyChangeMask);
        const long size = static_cast<long>(data.size());
        XChangeProperty(display_, requestor, property, atoms_.incr, kFormat32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_[{requestor, property}] =
            OutgoingTransfer{offer->data, atom_named(offer->type), 0, Clock::now() + kIncrSendIdleTimeout};
        return Served::IncrStarted;
    }

    // The requestor's property lists (target, property) pairs; a pair we
    // cannot serve gets None as its property.
    Served serve_multiple(const Content& content, Window requestor, Atom property, bool& data_sent) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, requestor, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type,
                               &format, &count, &remaining, &data) != Success ||
            data == nullptr || format != kFormat32 || count % 2 != 0) {
            if (data != nullptr) {
                XFree(data);
            }
            return Served::Refused;
        }
        std::vector<long> pairs(reinterpret_cast<const long*>(data),
                                reinterpret_cast<const long*>(data) + count);
        XFree(data);
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            const auto target = static_cast<Atom>(pairs[i]);
            const auto pair_property = static_cast<Atom>(pairs[i + 1]);
            const Served served = target == atoms_.multiple || pair_property == None
                                      ? Served::Refused
                                      : serve(content, requestor, target, pair_property);
            if (served == Served::Refused) {
                pairs[i + 1] = static_cast<long>(None);
            }
            data_sent = data_sent || served == Served::DataSent;
        }
        XChangeProperty(display_, requestor, property, atoms_.atom_pair, kFormat32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return Served::Answered;
    }

    void continue_transfer(Window requestor, Atom property) {
        const auto found = transfers_.find({requestor, property});
        if (found == transfers_.end()) {
            return;
        }
        OutgoingTransfer& transfer = found->second;
        const std::string& data = *transfer.data;
        const std::size_t length = std::min(chunk_bytes_, data.size() - transfer.offset);
        XChangeProperty(display_, requestor, property, transfer.type, kFormat8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data() + transfer.offset),
                        static_cast<int>(length));
        transfer.offset += length;
        transfer.deadline = Clock::now() + kIncrSendIdleTimeout;
        if (length == 0) {
            // The empty piece ends the transfer: the data has been fetched.
            transfers_.erase(found);
            stop_watching(requestor);
            count_fetch();
        }
    }

    void drop_stalled_transfers() {
        const auto now = Clock::now();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            if (it->second.deadline <= now) {
                const Window requestor = it->first.first;
                it = transfers_.erase(it);
                stop_watching(requestor);
            } else {
                ++it;
            }
        }
    }

    void stop_watching(Window requestor) {
        const bool still_sending = std::any_of(transfers_.begin(), transfers_.end(), [&](const auto& entry) {
            return entry.first.first == requestor;
        });
        if (!still_sending) {
            XSelectInput(display_, requestor, NoEventMask);
        }
    }

    Display* display_;
    Window window_;
    Atoms atoms_;
    std::size_t chunk_bytes_ = 0;
    Time owned_since_ = CurrentTime;
    std::deque<OwnRequest> awaiting_time_;
    Clock::time_point time_asked_;
    std::map<std::pair<Window, Atom>, OutgoingTransfer> transfers_;
    std::vector<std::shared_ptr<HandOverTicket>> hand_overs_;
    std::map<std::string, Atom> atom_cache_;
};

void run_owner_thread() {
    Owner& state = owner();
    // Another program's window can vanish mid-transfer: the errors that
    // follow must not end the process.
    Display* display = x11::open_quiet_display();
    if (display == nullptr) {
        {
            std::lock_guard lock(state.mutex);
            state.status = OwnerStatus::Failed;
        }
        state.changed.notify_all();
        return;
    }
    const Atoms atoms = intern_atoms(display);
    // Never mapped: it only holds the selection and receives events.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XFlush(display);
    {
        std::lock_guard lock(state.mutex);
        state.window = window;
        state.status = OwnerStatus::Running;
    }
    state.changed.notify_all();
    OwnerLoop(display, window, atoms).run();
}

// Starts the owner thread on first use; a start that failed (no display) is
// tried again at the next use. Connecting can stall (a server that another
// client has grabbed): the wait ends at `deadline`, the start goes on.
Result<void> ensure_owner(Clock::time_point deadline) {
    Owner& state = owner();
    std::unique_lock lock(state.mutex);
    if (state.wake_fd < 0) {
        state.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state.wake_fd < 0) {
            return unknown_error(kOwnerNotStarted);
        }
    }
    if (state.status == OwnerStatus::NotStarted || state.status == OwnerStatus::Failed) {
        state.status = OwnerStatus::Starting;
        spawn_thread("", run_owner_thread);
    }
    if (!state.changed.wait_until(lock, deadline, [&] { return state.status != OwnerStatus::Starting; })) {
        return unknown_error(kOwnerNotAnswering);
    }
    if (state.status != OwnerStatus::Running) {
        return unknown_error(kDisplayNotOpened);
    }
    return {};
}

Result<void> own_clipboard(std::shared_ptr<const Content> content) {
    const Clock::time_point deadline = Clock::now() + kOwnershipTimeout;
    if (Result<void> started = ensure_owner(deadline); !started) {
        return started;
    }
    Owner& state = owner();
    auto ticket = std::make_shared<WriteTicket>();
    {
        std::lock_guard lock(state.mutex);
        state.requests.push_back(OwnRequest{std::move(content), ticket});
    }
    wake_owner(state);
    std::unique_lock lock(state.mutex);
    if (!state.changed.wait_until(lock, deadline, [&] { return ticket->outcome.has_value(); })) {
        ticket->abandoned = true;
        return unknown_error(kOwnerNotAnswering);
    }
    return *ticket->outcome;
}

// What we serve now, when the server says our owner window holds the selection.
std::optional<std::shared_ptr<const Content>> own_content_if_owner(Window selection_owner) {
    Owner& state = owner();
    std::lock_guard lock(state.mutex);
    if (state.status != OwnerStatus::Running || selection_owner != state.window || selection_owner == None) {
        return std::nullopt;
    }
    return state.current;
}

// ---- reading -------------------------------------------------------------------

struct Received {
    Atom target = None;
    Atom type = None;
    std::string bytes;
};
struct Refused {};
struct TimedOut {};
struct Failed {
    Error error;
};
using ReadOutcome = std::variant<Received, Refused, TimedOut, Failed>;

struct PropertyValue {
    Atom type = None;
    int format = 0;
    std::string bytes;  // format 8 data as it stands
};

// A connection of the reading thread's own, closed when the read ends.
class Reader {
  public:
    static std::optional<Reader> open() {
        Display* display = x11::open_quiet_display();
        if (display == nullptr) {
            return std::nullopt;
        }
        return Reader(display);
    }

    Reader(Reader&& other) noexcept
        : display_(std::exchange(other.display_, nullptr)), window_(other.window_), atoms_(other.atoms_) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader& operator=(Reader&&) = delete;

    ~Reader() {
        if (display_ == nullptr) {
            return;
        }
        XDestroyWindow(display_, window_);
        x11::close_quiet_display(display_);
    }

    const Atoms& atoms() const { return atoms_; }
    Display* display() const { return display_; }

    Window selection_owner() const { return XGetSelectionOwner(display_, atoms_.clipboard); }

    ReadOutcome read(Atom target) {
        XDeleteProperty(display_, window_, atoms_.transfer);
        XConvertSelection(display_, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
        XFlush(display_);
        const std::optional<XEvent> notify = wait_for([&](const XEvent& event) {
            return event.type == SelectionNotify && event.xselection.requestor == window_;
        });
        if (!notify) {
            return TimedOut{};
        }
        if (notify->xselection.property == None) {
            return Refused{};
        }
        Result<PropertyValue> first = take_property();
        if (!first) {
            return Failed{Error{first.error()}};
        }
        if (first->type != atoms_.incr) {
            return Received{target, first->type, std::move(first->bytes)};
        }
        return read_incrementally(target);
    }

  private:
    explicit Reader(Display* display) : display_(display) {
        atoms_ = intern_atoms(display);
        window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        // Selected before any conversion is asked for, so that no step of an
        // INCR transfer can be missed.
        XSelectInput(display, window_, PropertyChangeMask);
    }

    // Deleting the INCR property asked for the first piece; each piece is
    // deleted as it is read, which asks for the next, until an empty one.
    ReadOutcome read_incrementally(Atom target) {
        Received received;
        received.target = target;
        for (;;) {
            const std::optional<XEvent> arrived = wait_for([&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window_ &&
                       event.xproperty.atom == atoms_.transfer && event.xproperty.state == PropertyNewValue;
            });
            if (!arrived) {
                return TimedOut{};
            }
            Result<PropertyValue> piece = take_property();
            if (!piece) {
                return Failed{Error{piece.error()}};
            }
            if (received.bytes.size() + piece->bytes.size() > kMaxReadBytes) {
                return Failed{unknown_error(kReadTooLarge)};
            }
            if (received.type == None) {
                received.type = piece->type;
            }
            if (piece->bytes.empty()) {
                return received;
            }
            received.bytes += piece->bytes;
        }
    }

    // Reads the whole property and deletes it.
    Result<PropertyValue> take_property() {
        PropertyValue value;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        const long longs = static_cast<long>(kMaxReadBytes / 4);
        if (XGetWindowProperty(display_, window_, atoms_.transfer, 0, longs, True, AnyPropertyType,
                               &value.type, &value.format, &count, &remaining, &data) != Success ||
            value.type == None) {
            return unknown_error(kReadFailed);
        }
        if (remaining > 0) {
            XFree(data);
            XDeleteProperty(display_, window_, atoms_.transfer);
            return unknown_error(kReadTooLarge);
        }
        if (data != nullptr && value.format == kFormat8) {
            value.bytes.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr) {
            XFree(data);
        }
        return value;
    }

    template <typename Predicate>
    std::optional<XEvent> wait_for(Predicate matches) {
        const auto deadline = Clock::now() + kClipboardReadTimeout;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (matches(event)) {
                    return event;
                }
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return std::nullopt;
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left));
        }
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    Atoms atoms_;
};

Result<std::string> text_of(Reader& reader, const Received& received) {
    const Atoms& atoms = reader.atoms();
    if (received.type == XA_STRING) {
        return latin1_to_utf8(received.bytes);
    }
    if (received.type == atoms.compound_text) {
        XTextProperty property{};
        property.value = reinterpret_cast<unsigned char*>(const_cast<char*>(received.bytes.data()));
        property.encoding = atoms.compound_text;
        property.format = kFormat8;
        property.nitems = received.bytes.size();
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(reader.display(), &property, &list, &count) != Success) {
            return Error{std::string(kClipboardTextNotConvertible)};
        }
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += list[i];
        }
        XFreeStringList(list);
        return text;
    }
    if (!is_utf8(received.bytes)) {
        return Error{std::string(kClipboardTextNotConvertible)};
    }
    return received.bytes;
}

// Asks for each target in turn until one is answered.
template <typename Decode>
auto read_first_answered(Reader& reader, const std::vector<Atom>& targets, Decode decode)
    -> decltype(decode(reader, Received{})) {
    for (const Atom target : targets) {
        ReadOutcome outcome = reader.read(target);
        if (auto* received = std::get_if<Received>(&outcome)) {
            return decode(reader, *received);
        }
        if (std::holds_alternative<TimedOut>(outcome)) {
            return held_by_another_party();
        }
        if (auto* failed = std::get_if<Failed>(&outcome)) {
            return failed->error;
        }
    }
    return content_not_available();
}

std::shared_ptr<const std::string> shared_bytes(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

std::string atom_name(Display* display, Atom atom) {
    char* name = XGetAtomName(display, atom);
    if (name == nullptr) {
        return {};
    }
    std::string copy(name);
    XFree(name);
    return copy;
}

// Reading our own text back gives what another program would get.
Result<std::string> own_text(const Content& content) {
    if (content.text) {
        return *content.text;
    }
    if (content.raw_text) {
        if (!is_utf8(content.raw_text->bytes)) {
            return Error{std::string(kClipboardTextNotConvertible)};
        }
        return content.raw_text->bytes;
    }
    return content_not_available();
}

bool is_text_type(const Atoms& atoms, Atom type) {
    return type == atoms.utf8_string || type == XA_STRING || type == atoms.text || type == atoms.compound_text;
}

std::vector<Atom> text_targets(const Atoms& atoms) {
    return {atoms.utf8_string, XA_STRING, atoms.text};
}

// Our own content is read back from memory (through `own_read`); anyone
// else's through the first of `targets` its owner answers.
template <typename T, typename OwnRead, typename Targets, typename Decode>
Result<T> read_clipboard(OwnRead own_read, Targets targets, Decode decode) {
    std::optional<Reader> reader = Reader::open();
    if (!reader) {
        return unknown_error(kDisplayNotOpened);
    }
    const Window selection_owner = reader->selection_owner();
    if (selection_owner == None) {
        return content_not_available();
    }
    if (auto own = own_content_if_owner(selection_owner)) {
        if (!*own) {
            return content_not_available();
        }
        return own_read(**own);
    }
    return read_first_answered(*reader, targets(reader->atoms()), decode);
}

}  // namespace

Result<std::string> clipboard_read_text() {
    return read_clipboard<std::string>(own_text, text_targets, text_of);
}

Result<ClipboardRawText> clipboard_read_raw_text() {
    return read_clipboard<ClipboardRawText>(
        [](const Content& content) -> Result<ClipboardRawText> {
            if (content.raw_text) {
                return *content.raw_text;
            }
            if (content.text) {
                return ClipboardRawText{kUtf8StringName, kUtf8StringName, *content.text};
            }
            return content_not_available();
        },
        text_targets,
        [](Reader& reader, const Received& received) -> Result<ClipboardRawText> {
            // Some owners answer every target with their one content: bytes
            // that come as a picture's type are no text.
            if (!is_text_type(reader.atoms(), received.type)) {
                return content_not_available();
            }
            return ClipboardRawText{atom_name(reader.display(), received.target),
                                    atom_name(reader.display(), received.type), received.bytes};
        });
}

Result<ClipboardImage> clipboard_read_image() {
    return read_clipboard<ClipboardImage>(
        [](const Content& content) -> Result<ClipboardImage> {
            if (content.image) {
                return *content.image;
            }
            return content_not_available();
        },
        [](const Atoms& atoms) { return std::vector<Atom>{atoms.png}; },
        [](Reader&, const Received& received) { return decode_png(received.bytes); });
}

Result<void> clipboard_write_text(std::string_view text) {
    auto content = std::make_shared<Content>();
    const auto utf8 = shared_bytes(std::string(text));
    // TEXT leaves the encoding to the owner: ours is UTF-8.
    content->offers = {
        {kUtf8StringName, kUtf8StringName, utf8},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", utf8},
        {"TEXT", kUtf8StringName, utf8},
        {"STRING", "STRING", shared_bytes(utf8_to_latin1(text))},
    };
    content->text = std::string(text);
    return own_clipboard(std::move(content));
}

Result<void> clipboard_write_raw_text(const ClipboardRawText& text) {
    if (text.target.empty() || text.type.empty()) {
        return content_not_available();
    }
    auto content = std::make_shared<Content>();
    content->offers = {{text.target, text.type, shared_bytes(text.bytes)}};
    content->raw_text = text;
    return own_clipboard(std::move(content));
}

Result<void> clipboard_write_image(const ClipboardImage& image) {
    Result<std::string> png = encode_png(image);
    if (!png) {
        return Error{png.error()};
    }
    auto content = std::make_shared<Content>();
    content->offers = {{"image/png", "image/png", shared_bytes(std::move(*png))}};
    content->image = image;
    return own_clipboard(std::move(content));
}

uint64_t clipboard_fetch_count() {
    Owner& state = owner();
    std::lock_guard lock(state.mutex);
    return state.fetches;
}

bool clipboard_hand_over_to_manager(std::chrono::milliseconds timeout) {
    Owner& state = owner();
    auto ticket = std::make_shared<HandOverTicket>();
    {
        std::lock_guard lock(state.mutex);
        // Nothing of ours was ever on the clipboard: no connection to open.
        if (state.status != OwnerStatus::Running || !state.current) {
            return false;
        }
        state.hand_overs.push_back(ticket);
    }
    wake_owner(state);
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, timeout, [&] { return ticket->outcome.has_value(); }) &&
           *ticket->outcome;
}

bool wait_for_clipboard_fetch(uint64_t seen, std::chrono::milliseconds timeout) {
    Owner& state = owner();
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, timeout, [&] { return state.fetches > seen; });
}

}  // namespace murmo
