#include "platform/linux/x11_errors.h"

#include <array>
#include <atomic>
#include <mutex>

namespace murmo::x11 {
namespace {

// More than the connections Murmo ever holds at once (one per thread that
// talks to the server). The handler runs on whichever thread hit the error,
// so the table is lock-free.
constexpr std::size_t kMaxQuietDisplays = 64;
std::array<std::atomic<Display*>, kMaxQuietDisplays> g_quiet{};
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
    for (const std::atomic<Display*>& slot : g_quiet) {
        if (slot.load(std::memory_order_acquire) == display) {
            return 0;
        }
    }
    return g_previous != nullptr ? g_previous(display, error) : 0;
}

}  // namespace

bool keep_errors_quiet(Display* display) {
    static std::once_flag once;
    std::call_once(once, [] { g_previous = XSetErrorHandler(on_x_error); });
    for (std::atomic<Display*>& slot : g_quiet) {
        Display* empty = nullptr;
        if (slot.compare_exchange_strong(empty, display, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

void forget_display(Display* display) {
    for (std::atomic<Display*>& slot : g_quiet) {
        Display* expected = display;
        if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
            return;
        }
    }
}

Display* open_quiet_display() {
    Display* display = XOpenDisplay(nullptr);
    // A connection whose first error would end the process is not one to use.
    if (display != nullptr && !keep_errors_quiet(display)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return display;
}

void close_quiet_display(Display* display) {
    if (display == nullptr) {
        return;
    }
    XCloseDisplay(display);
    forget_display(display);
}

}  // namespace murmo::x11
